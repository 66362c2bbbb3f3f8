import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import type SelectList from "react-select";
import { controlInputStore, keyboard } from "../../stores";
import type { ControlInputProps } from "../../stores/controlInput";
import { connectStores } from "../../stores/store";
import type { ChooserOption } from "./actions";

/** What an opener puts in the control input's extra props. */
export interface ControlInputExtra {
  header?: ReactNode;
  /** The choices of a select list; without them the box asks for text. */
  options?: ChooserOption[];
}

// The select list is a sixth of the main window's script and shows only
// when a chooser opens: its code loads once the board is up, not before.
// Not React.lazy: a chooser opened after the load must show its list in the
// same render, with no fallback in between.
let loadedSelect: typeof SelectList | null = null;
let loadingSelect: Promise<void> | null = null;

function useSelectList(): typeof SelectList | null {
  const [Select, setSelect] = useState(() => loadedSelect);
  useEffect(() => {
    if (Select) return;
    let live = true;
    loadingSelect ??= import("react-select").then((m) => {
      loadedSelect = m.default;
    });
    void loadingSelect.then(() => live && setSelect(() => loadedSelect));
    return () => {
      live = false;
    };
  }, [Select]);
  return Select;
}

function TextInput({ onSubmit }: { onSubmit: (text: string) => void }) {
  const [text, setText] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit(text);
  };
  return (
    <form onSubmit={submit}>
      <input className="control-input-text" autoFocus value={text} onChange={(e) => setText(e.target.value)} />
    </form>
  );
}

function ControlInputView({ open, inputHandler, extraProps }: ControlInputProps) {
  // The keys come back after the box closes, when they were on as it opened.
  const wasEnabled = useRef(false);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) wasEnabled.current = !keyboard.disabled;
  wasOpen.current = open;
  const Select = useSelectList();
  useEffect(() => {
    if (open || !wasEnabled.current) return;
    wasEnabled.current = false;
    const timer = setTimeout(() => keyboard.enable(), 0);
    return () => clearTimeout(timer);
  }, [open]);

  if (!open) return null;
  const { header, options } = extraProps as ControlInputExtra;
  const answer = (value: unknown) => {
    inputHandler?.(value);
    controlInputStore.close(false);
  };

  return (
    <section className="control-input" onClick={(e) => e.target === e.currentTarget && controlInputStore.close(false)}>
      <div className="control-input-box">
        <div className="control-input-header">{header}</div>
        {options ? (
          Select && (
            <Select<ChooserOption>
              className="control-input-select"
              classNamePrefix="control-input-select"
              options={options}
              autoFocus
              menuIsOpen
              closeMenuOnSelect={false}
              onFocus={() => keyboard.disable()}
              onChange={(option) => option && answer({ value: option.value, label: option.label })}
              onMenuClose={() => controlInputStore.close(false)}
            />
          )
        ) : (
          <TextInput onSubmit={answer} />
        )}
      </div>
    </section>
  );
}

/** The box over the main window that asks for one choice or one text (the move chooser). */
export const ControlInput = connectStores(controlInputStore)(ControlInputView);
