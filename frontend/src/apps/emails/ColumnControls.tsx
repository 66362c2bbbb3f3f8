import { useState, type FormEvent, type MouseEvent, type ReactNode } from "react";
import { Tooltip } from "../../components/Tooltip";
import { emailStoreSwitcher, keyboard, settingsStore } from "../../stores";
import { DEFAULT_COLUMN_GROUP } from "../../stores/settings";
import { trackEvent } from "../../util/analytics";
import { log } from "../../util/log";

const act = (action: () => void) => (event: MouseEvent) => {
  event.preventDefault();
  action();
};

/** A name input that opens beside its control; keys go to it, not to the board, while it has focus. */
function NameInput({ placeholder, onSubmit }: { placeholder: string; onSubmit: (name: string) => void }) {
  const [name, setName] = useState("");
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit(name);
  };
  return (
    <form className="column-control-input" onSubmit={submit}>
      <input
        type="text"
        autoFocus
        placeholder={placeholder}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onFocus={() => keyboard.disable()}
        onBlur={() => keyboard.enable()}
      />
    </form>
  );
}

function Control({ tip, className = "", onClick, children }: { tip: ReactNode; className?: string; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip text={tip} position="left">
      <a className={`column-control ${className}`} onClick={act(onClick)}>
        {children}
      </a>
    </Tooltip>
  );
}

interface Props {
  columnCount: number;
  columnGroups: Record<string, string[]>;
  currentColumnGroup: string;
}

/** Add a column; save, show, close and delete workflow views (named column groups). */
export function ColumnControls({ columnCount, columnGroups, currentColumnGroup }: Props) {
  const [open, setOpen] = useState<"add" | "save" | null>(null);
  const toggle = (which: "add" | "save") => setOpen(open === which ? null : which);

  const addColumn = (typed: string) => {
    // A special folder's server name opens that folder's own column.
    const name = settingsStore.specialFolderNamed(typed) ?? typed;
    void settingsStore.addColumn(name);
    void emailStoreSwitcher.getCurrentEmailStore().getFolderEmails(name, {});
    setOpen(null);
    keyboard.enable();
    void trackEvent("AddColumn");
  };
  const saveGroup = async (name: string) => {
    try {
      await settingsStore.saveColumnGroup(name);
    } catch (err) {
      log.error("Failed to save workflow view", err);
      return;
    }
    setOpen(null);
    keyboard.enable();
    void trackEvent("SaveColumnGroup");
  };

  const groups = Object.keys(columnGroups).filter((g) => g !== DEFAULT_COLUMN_GROUP);

  return (
    <div className="column-controls">
      <div className="column-control-row">
        {open === "add" && <NameInput placeholder="Column name..." onSubmit={addColumn} />}
        <Control tip="Add new column" className="add-column" onClick={() => toggle("add")}>
          <i className="fa fa-plus" />
        </Control>
      </div>
      {columnCount > 1 && currentColumnGroup === DEFAULT_COLUMN_GROUP && (
        <div className="column-control-row">
          {open === "save" && <NameInput placeholder="Workflow name..." onSubmit={(n) => void saveGroup(n)} />}
          <Control tip="Save new workflow view" className="save-group" onClick={() => toggle("save")}>
            <i className="fa fa-columns" />
          </Control>
        </div>
      )}
      {groups.map((group) =>
        group === currentColumnGroup ? (
          <div className="column-group current" key={group}>
            <Control
              tip={`Close workflow view: ${group}`}
              className="active"
              onClick={() => {
                void settingsStore.closeColumnGroup();
                void trackEvent("CloseColumnGroup");
              }}
            >
              <b>{group.charAt(0)}</b>
            </Control>
            <div className="column-group-delete">
              <Control
                tip={`Delete workflow view: ${group}`}
                onClick={() => {
                  void settingsStore.deleteCurrentColumnGroup();
                  void trackEvent("DeleteColumnGroup");
                }}
              >
                <i className="fa fa-times" />
              </Control>
            </div>
          </div>
        ) : (
          <div className="column-group" key={group}>
            <Control
              tip={`Show workflow view: ${group}`}
              onClick={() => {
                void settingsStore.selectColumnGroup(group);
                void trackEvent("ShowColumnGroup");
              }}
            >
              <b>{group.charAt(0)}</b>
            </Control>
          </div>
        ),
      )}
    </div>
  );
}
