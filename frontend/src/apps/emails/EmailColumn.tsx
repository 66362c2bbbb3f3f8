import { memo, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import { emailStoreSwitcher, getColumnMetaStore, getColumnStore } from "../../stores";
import type { EmailThread as Thread } from "../../stores/emails";
import { columnThreads, createColumnScrollHandler, useMountedCount } from "./column";
import { ColumnHeader } from "./ColumnHeader";
import { useFolderDrop } from "./dnd";
import { countRender } from "./renderCount";
import { EmailThread } from "./EmailThread";
import { useStoreProps } from "./useStore";

export interface EmailColumnProps {
  folder: string;
  /** Neighbours for keyboard moves; null at either end. */
  left: string | null;
  right: string | null;
  currentAccount: string | null;
  currentColumns: readonly string[];
  isSearching: boolean;
}

/**
 * What lies behind the items: the empty text once a page of the folder has
 * come, a spinner until then. Its own view, so that the load counters
 * re-render it alone.
 */
function ColumnPlaceholder({ folder, isSearching }: { folder: string; isSearching: boolean }) {
  const meta = useStoreProps(getColumnMetaStore(folder), ["firstPage", "isLoading"]);
  // A new search empties the columns before its results come.
  const searchRuns = isSearching && meta.isLoading;
  if (meta.firstPage === "in" && !searchRuns) return <div className="column-empty">This folder is empty.</div>;
  if (meta.firstPage === "failed" && !meta.isLoading) return null;
  return (
    <div className="column-empty">
      <i className="fa fa-spinner fa-spin" aria-label="loading" />
    </div>
  );
}

function EmailColumnView({ folder, left, right, currentAccount, currentColumns, isSearching }: EmailColumnProps) {
  countRender(`column:${folder}`);
  const store = getColumnStore(folder);
  const { hover, drop } = useFolderDrop(folder);
  const props = useStoreProps(store, ["threads", "incomingThreads", "hidden", "open"]);
  const listRef = useRef<HTMLDivElement>(null);

  // In the commit, not after the board's first paint: the first page's
  // round trip then overlaps that paint.
  useLayoutEffect(() => {
    void emailStoreSwitcher.getCurrentEmailStore().onShowFolder(folder);
  }, [folder]);

  const scroll = useMemo(
    () => createColumnScrollHandler((atBottom) => void emailStoreSwitcher.getCurrentEmailStore().onScrollFolder(folder, atBottom)),
    [folder],
  );
  useEffect(() => () => scroll.cancel(), [scroll]);

  const threads = columnThreads({
    folder,
    threads: props.threads as Thread[] | null,
    incomingThreads: props.incomingThreads as Thread[],
    hiddenThreadHashes: store.hiddenThreadHashes,
    currentAccount,
    currentColumns,
  });

  const mounted = useMountedCount(threads.length);

  const classes = ["column"];
  if (props.hidden) classes.push("hidden");
  if (props.open) classes.push("open");
  if (hover) classes.push("hover");

  return (
    <div ref={drop} className={classes.join(" ")} data-folder={folder} data-left={left ?? undefined} data-right={right ?? undefined}>
      <ColumnHeader folder={folder} isSearching={isSearching} first={left === null} last={right === null} />
      <div
        className="column-list"
        ref={listRef}
        onScroll={() => listRef.current && scroll.onScroll(listRef.current)}
      >
        <ColumnPlaceholder folder={folder} isSearching={isSearching} />
        {!props.hidden && threads.slice(0, mounted).map((thread) => <EmailThread key={thread.hash} thread={thread} folder={folder} />)}
      </div>
    </div>
  );
}

/**
 * One folder's column. It follows only its own column store (and its header
 * its own meta store), so a rebuild that changes one column re-renders that
 * column alone.
 */
export const EmailColumn = memo(EmailColumnView);
