import { lazy, Suspense, useEffect, useMemo } from "react";
import { DndProvider } from "react-dnd";
import { HTML5Backend } from "react-dnd-html5-backend";
import type { Settings } from "../../models/types";
import { keyboard, searchStore, settingsStore, threadStore } from "../../stores";
import { connectStores } from "../../stores/store";
import { boardColumns, columnKeys } from "./controller";
import { ColumnControls } from "./ColumnControls";
import { ControlInput } from "./ControlInput";
import { EmailColumn } from "./EmailColumn";
import { startEmailsApp } from "./mount";
import { SearchBar } from "./SearchBar";
import { Sidebar } from "./Sidebar";
import { installPageHideFlush } from "./wiring";

// The open thread's view (with the sanitiser its messages go through) is
// not needed for the board's first paint: a chunk of its own, fetched as the
// board first renders (its first pages are asked for by then), so that the
// first script has less to parse and run before the board.
const loadThreadView = () => import("./thread/ThreadView").then((m) => ({ default: m.ThreadView }));
const ThreadView = lazy(loadThreadView);

interface Props {
  columnGroups: Settings["columnGroups"];
  currentColumnGroup: string;
  currentAccount: string | null;
  isSearching: boolean;
  thread: unknown;
}

function BoardView({ currentColumnGroup, currentAccount, isSearching, thread, columnGroups }: Props) {
  // The group's list is changed in place by the settings store; a copy per
  // distinct list keeps the columns' props equal while it stays the same.
  const live = boardColumns(settingsStore);
  const key = live.join("\u0000");
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const columns = useMemo(() => [...live], [key]);
  const keys = useMemo(() => columnKeys(columns), [columns]);

  return (
    <div className="emails-app" data-view="emails">
      <Sidebar firstColumn={columns[0] ?? ""} />
      <div className="columns">
        <SearchBar isSearching={isSearching} />
        {columns.map((folder, i) => (
          <EmailColumn
            key={keys[i]}
            folder={folder}
            index={i}
            left={columns[i - 1] ?? null}
            right={columns[i + 1] ?? null}
            currentAccount={currentAccount}
            currentColumns={columns}
            isSearching={isSearching}
          />
        ))}
        {thread == null && (
          <ColumnControls columnCount={columns.length} columnGroups={columnGroups} currentColumnGroup={currentColumnGroup} />
        )}
      </div>
      <Suspense fallback={null}>
        <ThreadView />
      </Suspense>
      <ControlInput />
    </div>
  );
}

const ConnectedBoard = connectStores(
  [settingsStore, ["columnGroups", "currentColumnGroup", "currentAccount"]],
  [searchStore, ["isSearching"]],
  [threadStore, ["thread"]],
)(BoardView);

/** The main window's board, running the window's periodic work while it is shown. */
export function EmailsBoard() {
  useEffect(startEmailsApp, []);
  useEffect(() => {
    window.addEventListener("keydown", keyboard.handleKeyboardEvents);
    installPageHideFlush(window);
    return () => window.removeEventListener("keydown", keyboard.handleKeyboardEvents);
  }, []);
  return (
    <DndProvider backend={HTML5Backend}>
      <ConnectedBoard />
    </DndProvider>
  );
}
