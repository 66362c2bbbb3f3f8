import { useEffect, useRef, useState } from "react";
import Squire from "squire-rte";
import { log } from "../util/log";

// The compose window's editing surface: Squire over a div, with its blocks,
// lists, links, preformatted blocks and code spans marked as the sent HTML
// wants them, and a toolbar of seven toggles.

const PRE_STYLE =
  "border-radius:3px;border:1px solid #ccc;padding:7px 10px;background:#f6f6f6;font-family:menlo,consolas,monospace;font-size:90%;white-space:pre-wrap;word-wrap:break-word;overflow-wrap:break-word;";
const CODE_STYLE =
  "border-radius:3px;border:1px solid #ccc;padding:1px 3px;background:#f6f6f6;font-family:menlo,consolas,monospace;font-size:90%;";

interface Toggle {
  title: string;
  icon: string;
  on: (e: Squire) => void;
  off: (e: Squire) => void;
  active: (e: Squire, path: string) => boolean;
}

// Squire writes a path as "DIV.paragraph>UL.UL>LI.listItem>B": tags with their classes and attributes.
const inPath = (tag: string) => (_: Squire, path: string) => path.split(">").some((node) => node.match(/^[A-Z0-9]+/)?.[0] === tag);

export const TOGGLES: Toggle[] = [
  { title: "Bold", icon: "fa-bold", on: (e) => e.bold(), off: (e) => e.removeBold(), active: (e) => e.hasFormat("B") },
  { title: "Italic", icon: "fa-italic", on: (e) => e.italic(), off: (e) => e.removeItalic(), active: (e) => e.hasFormat("I") },
  { title: "Underline", icon: "fa-underline", on: (e) => e.underline(), off: (e) => e.removeUnderline(), active: (e) => e.hasFormat("U") },
  { title: "Quote", icon: "fa-quote-left", on: (e) => e.increaseQuoteLevel(), off: (e) => e.decreaseQuoteLevel(), active: inPath("BLOCKQUOTE") },
  { title: "Bullet list", icon: "fa-list-ul", on: (e) => e.makeUnorderedList(), off: (e) => e.removeList(), active: inPath("UL") },
  { title: "Numbered list", icon: "fa-list-ol", on: (e) => e.makeOrderedList(), off: (e) => e.removeList(), active: inPath("OL") },
  // A collapsed cursor inside a pre block reads as code too.
  { title: "Code", icon: "fa-code", on: (e) => e.code(), off: (e) => e.removeCode(), active: (e, path) => e.hasFormat("CODE") || inPath("PRE")(e, path) },
];

export interface RichTextEditorProps {
  initialHTML: string;
  onChange: (html: string) => void;
  /** Cleans HTML put into the surface: the initial content and pasted HTML. */
  sanitize: (html: string) => DocumentFragment;
}

const readAsDataURL = (file: Blob) =>
  new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("could not read the pasted image"));
    reader.readAsDataURL(file);
  });

export function RichTextEditor({ initialHTML, onChange, sanitize }: RichTextEditorProps) {
  const surface = useRef<HTMLDivElement>(null);
  const editor = useRef<Squire | null>(null);
  const [active, setActive] = useState<boolean[]>(() => TOGGLES.map(() => false));
  const latest = useRef({ onChange, sanitize });
  latest.current = { onChange, sanitize };

  useEffect(() => {
    const e = new Squire(surface.current!, {
      blockTag: "DIV",
      blockAttributes: { class: "paragraph" },
      tagAttributes: {
        ul: { class: "UL" },
        ol: { class: "OL" },
        li: { class: "listItem" },
        a: { target: "_blank" },
        pre: { style: PRE_STYLE },
        code: { style: CODE_STYLE },
      },
      sanitizeToDOMFragment: (html) => document.importNode(latest.current.sanitize(html), true),
    });
    editor.current = e;
    const refresh = () => {
      const path = e.getPath();
      setActive(TOGGLES.map((t) => t.active(e, path)));
    };
    for (const name of ["cursor", "pathChange", "select"]) e.addEventListener(name, refresh);
    e.addEventListener("input", () => latest.current.onChange(e.getHTML()));
    e.addEventListener("pasteImage", (event: Event) => {
      const data = (event as CustomEvent<{ clipboardData: DataTransfer }>).detail.clipboardData;
      const item = [...data.items].find((i) => i.kind === "file" && i.type.startsWith("image/"));
      const file = item?.getAsFile();
      if (!file) return;
      readAsDataURL(file).then(
        (url) => {
          e.insertImage(url, {});
          latest.current.onChange(e.getHTML());
        },
        (err) => log.error("[editor] pasted image", err),
      );
    });
    e.setHTML(initialHTML);
    // The state holds what would be sent from the start: a reply sent unedited keeps its quote.
    latest.current.onChange(initialHTML === "" ? "" : e.getHTML());
    return () => {
      e.destroy();
      editor.current = null;
    };
    // The surface starts from the initial HTML once; later props do not reset what the user wrote.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const press = (index: number) => {
    const e = editor.current;
    if (!e) return;
    const toggle = TOGGLES[index];
    if (toggle.active(e, e.getPath())) toggle.off(e);
    else toggle.on(e);
    e.focus();
  };

  return (
    <div className="rich-text-editor">
      <div className="editor-toolbar">
        {TOGGLES.map((t, i) => (
          <button
            key={t.title}
            type="button"
            title={t.title}
            className={`editor-button${active[i] ? " active" : ""}`}
            // Keep the surface's selection: a button that took focus would lose it.
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => press(i)}
          >
            <i className={`fa ${t.icon}`} />
          </button>
        ))}
      </div>
      <div className="editor-surface" ref={surface} />
    </div>
  );
}
