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
  /** The column's position on the board. */
  index: number;
  /** Neighbours for keyboard moves; null at either end. */
  left: string | null;
  right: string | null;
  currentAccount: string | null;
  currentColumns: readonly string[];
  isSearching: boolean;
}

/**
 * What an empty column shows: a spinner while its mail may still come, the
 * empty text once it has come and none is there. Its own view, so that the
 * load counters re-render it alone.
 */
function ColumnPlaceholder({ folder, isSearching, empty }: { folder: string; isSearching: boolean; empty: boolean }) {
  const meta = useStoreProps(getColumnMetaStore(folder), ["firstPage", "isLoading", "isSearchRunning"]);
  if (!empty) return null;
  // While searching, the search's own loads decide: the folder's first page
  // may never come while the search is open.
  const loading = isSearching ? meta.isSearchRunning : meta.isLoading || meta.firstPage === "waiting";
  if (loading) {
    return (
      <div className="column-empty">
        <i className="fa fa-spinner fa-spin" aria-label="loading" />
      </div>
    );
  }
  // A first page that failed everywhere is told with the board's errors.
  if (!isSearching && meta.firstPage === "failed") return null;
  return <div className="column-empty">This folder is empty.</div>;
}

function EmailColumnView({ folder, index, left, right, currentAccount, currentColumns, isSearching }: EmailColumnProps) {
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
      <ColumnHeader folder={folder} index={index} isSearching={isSearching} first={left === null} last={right === null} />
      <div
        className="column-list"
        ref={listRef}
        onScroll={() => listRef.current && scroll.onScroll(listRef.current)}
      >
        <ColumnPlaceholder folder={folder} isSearching={isSearching} empty={threads.length === 0} />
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
