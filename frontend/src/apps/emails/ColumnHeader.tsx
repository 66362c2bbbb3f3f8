import type { ReactNode } from "react";
import { Tooltip } from "../../components/Tooltip";
import { emailStoreSwitcher, getColumnMetaStore, settingsStore } from "../../stores";
import { columnCountText, folderTitle } from "./display";
import { useStoreProps } from "./useStore";
import { log } from "../../util/log";

interface Props {
  folder: string;
  /** The column's position on the board: its buttons act on this column, not on another of the same folder. */
  index: number;
  isSearching: boolean;
  first: boolean;
  last: boolean;
}

function Icon({ tip, icon, onClick }: { tip: string; icon: string; onClick: () => void }): ReactNode {
  return (
    <Tooltip text={tip}>
      <a
        className="column-icon"
        aria-label={tip}
        onClick={(e) => {
          e.preventDefault();
          onClick();
        }}
      >
        <i className={`fa fa-${icon}`} />
      </a>
    </Tooltip>
  );
}

/** A column's title, its running work, its count and its buttons. */
export function ColumnHeader({ folder, index, isSearching, first, last }: Props) {
  const meta = useStoreProps(getColumnMetaStore(folder), ["counts", "isLoading", "isSyncing", "isSearchRunning"]);
  // While searching, the column shows the search's results and its work.
  const loading = isSearching ? meta.isSearchRunning : meta.isLoading;

  // The buttons refuse while the folder's own work runs: the meta counters
  // are what keeps two loads of one folder apart.
  const sync = () => {
    if (meta.isSyncing) {
      log.info(`Not syncing ${folder} as we are already syncing!`);
      return;
    }
    void emailStoreSwitcher.getCurrentEmailStore().syncFolderEmails(folder, {});
  };
  const load = () => {
    if (loading) {
      log.info(`Not syncing ${folder} as we are already loading!`);
      return;
    }
    void emailStoreSwitcher.getCurrentEmailStore().getFolderEmails(folder, {});
  };

  return (
    <div className="column-header">
      <span className="column-name">{isSearching ? `${folderTitle(folder)} Search` : folderTitle(folder)}</span>
      {loading && <i className="fa fa-spinner fa-spin column-loading" aria-label="loading" />}
      {meta.isSyncing && <i className="fa fa-refresh fa-spin column-syncing" aria-label="syncing" />}
      <span className="column-count">{columnCountText(meta.counts)}</span>
      <span className="column-icons">
        <Icon tip="Sync emails" icon="refresh" onClick={sync} />
        <Icon tip="Load older emails" icon="plus" onClick={load} />
        {!first && <Icon tip="Move column left" icon="arrow-left" onClick={() => void settingsStore.moveColumnLeft(index)} />}
        {!last && <Icon tip="Move column right" icon="arrow-right" onClick={() => void settingsStore.moveColumnRight(index)} />}
        <Icon tip="Delete column" icon="times" onClick={() => void settingsStore.removeColumn(index)} />
      </span>
    </div>
  );
}
