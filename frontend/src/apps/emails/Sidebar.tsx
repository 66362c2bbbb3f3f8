import { useState, type MouseEvent, type ReactNode } from "react";
import { AppService } from "../../bridge/services";
import { HeaderErrors } from "../../components/HeaderErrors";
import { StatusFooter } from "../../components/StatusFooter";
import { Tooltip } from "../../components/Tooltip";
import type { Settings } from "../../models/types";
import { filterStore, searchStore, settingsStore, systemStore } from "../../stores";
import { SPECIAL_FOLDER_NAMES } from "../../stores/emails";
import type { FilterProps } from "../../stores/filter";
import { connectStores } from "../../stores/store";
import type { SystemProps } from "../../stores/system";
import { trackEvent } from "../../util/analytics";
import { capitalise } from "../../util/format";
import { openLink, SUPPORT_URL } from "../../util/links";
import { useFolderDrop } from "./dnd";
import { folderColour, folderIcon, manualDownloadLink } from "./display";

/** A link's click handler that stays on the page. */
const act = (action: () => void) => (event: MouseEvent) => {
  event.preventDefault();
  action();
};

type UpdateState = "offered" | "updating" | "done" | "failed";

function UpdateEntry({ link }: { link: string }) {
  const [state, setState] = useState<UpdateState>("offered");
  const update = async () => {
    setState("updating");
    try {
      await AppService.DoUpdate();
      setState("done");
    } catch (err) {
      setState("failed");
      // Also reported as an unhandled rejection, so the error icons show it.
      void Promise.reject(err);
    }
  };
  switch (state) {
    case "offered":
      return (
        <a className="sidebar-entry update" onClick={act(() => void update())}>
          <i className="fa fa-download" /> Update Morvane
        </a>
      );
    case "updating":
      return (
        <span className="sidebar-entry update">
          <i className="fa fa-refresh fa-spin" /> Updating
        </span>
      );
    case "done":
      return (
        <a className="sidebar-entry update" onClick={act(() => void AppService.RestartApp())}>
          <i className="fa fa-repeat" /> Restart to update
        </a>
      );
    case "failed":
      return (
        <a className="sidebar-entry update" onClick={act(() => void openLink(manualDownloadLink(link)))}>
          <i className="fa fa-exclamation-triangle" /> Auto-update failed, click to download update
        </a>
      );
  }
}

function Entry({ active, className = "", onClick, children }: { active?: boolean; className?: string; onClick: () => void; children: ReactNode }) {
  return (
    <a className={`sidebar-entry ${className}${active ? " active" : ""}`} onClick={act(onClick)}>
      {children}
    </a>
  );
}

/** A folder entry, also a drop target for dragged threads. */
function FolderEntry({ folder, active, onClick, children }: { folder: string; active: boolean; onClick: () => void; children: ReactNode }) {
  const { hover, drop } = useFolderDrop(folder);
  return (
    <a
      ref={drop}
      className={`sidebar-entry ${folderColour(folder)}${active ? " active" : ""}${hover ? " hover" : ""}`}
      data-folder={folder}
      onClick={act(onClick)}
    >
      {children}
    </a>
  );
}

interface Props {
  accounts: Settings["accounts"];
  sidebarFolders: string[];
  currentAccount: string | null;
  system: Settings["system"];
  firstColumn: string;
  folderNames: FilterProps["folderNames"];
  currentVersion: SystemProps["currentVersion"];
  isDebug: boolean;
  hasUpdate: boolean;
  update: SystemProps["update"];
}

function SidebarView(props: Props) {
  const { accounts, sidebarFolders, currentAccount, system, firstColumn, folderNames, currentVersion, isDebug, hasUpdate, update } = props;
  const [showFolders, setShowFolders] = useState(false);
  const pinned = new Set(sidebarFolders);
  const hiddenCount = folderNames.length - sidebarFolders.length;
  const unpinned = folderNames.filter((f) => !pinned.has(f)).sort();

  const folderEntry = (folder: string, pin?: "pinned" | "unpinned") => (
    <div className="sidebar-folder" key={`${pin ?? "special"}-${folder}`}>
      <FolderEntry folder={folder} active={folder === firstColumn} onClick={() => void settingsStore.setColumn(folder, 0)}>
        <i className={`fa fa-${folderIcon(folder)}`} /> {capitalise(folder)}
      </FolderEntry>
      {showFolders && pin && (
        <a
          className="sidebar-pin"
          aria-label={pin === "pinned" ? `Unpin ${folder}` : `Pin ${folder}`}
          onClick={act(() => void (pin === "pinned" ? settingsStore.removeSidebarFolder(folder) : settingsStore.addSidebarFolder(folder)))}
        >
          <i className={pin === "pinned" ? "fa fa-bookmark" : "fa fa-bookmark-o"} />
        </a>
      )}
    </div>
  );

  return (
    <div className="sidebar">
      <div className="sidebar-header">
        <HeaderErrors />
        <span className="sidebar-buttons">
          <Tooltip
            text={
              <>
                Search (<i className="fa fa-keyboard-o" /> /)
              </>
            }
          >
            <a
              className="sidebar-search"
              aria-label="Search"
              onClick={act(() => {
                searchStore.toggle();
                void trackEvent("SidebarToggleSearch");
              })}
            >
              <i className="fa fa-search" />
            </a>
          </Tooltip>
          <Tooltip
            text={
              <>
                Compose (<i className="fa fa-keyboard-o" /> c)
              </>
            }
          >
            <a
              className="sidebar-compose"
              aria-label="Compose"
              onClick={act(() => {
                void AppService.OpenSendWindow({});
                void trackEvent("SidebarOpenSend");
              })}
            >
              <i className="fa fa-pencil" />
            </a>
          </Tooltip>
        </span>
      </div>

      <div className="sidebar-lists">
        <div className="sidebar-folders">
          {SPECIAL_FOLDER_NAMES.map((f) => folderEntry(f))}
          {sidebarFolders.map((f) => folderEntry(f, "pinned"))}
          {folderNames.length > 0 && (
            <Entry className="small sidebar-toggle-folders" onClick={() => setShowFolders(!showFolders)}>
              <i className={`fa fa-arrow-${showFolders ? "up" : "down"}`} /> {showFolders ? "Hide" : "Show"} {hiddenCount} folders
            </Entry>
          )}
          {showFolders && unpinned.map((f) => folderEntry(f, "unpinned"))}
        </div>

        <div className="sidebar-accounts">
          <Entry active={!currentAccount} onClick={() => void settingsStore.setCurrentAccount(null)}>
            <i className="fa fa-globe" /> All accounts
          </Entry>
          {accounts.map((a) => (
            <Entry key={a.name} active={currentAccount === a.name} onClick={() => void settingsStore.setCurrentAccount(a.name)}>
              <i className="fa fa-user" /> {a.name}
            </Entry>
          ))}
        </div>

        <div className="sidebar-links">
          {hasUpdate && update && <UpdateEntry key={update.link} link={update.link} />}
          <Entry
            onClick={() => {
              void AppService.OpenSettingsWindow();
              void trackEvent("SidebarOpenSettings");
            }}
          >
            <i className="fa fa-cog" /> Settings
          </Entry>
          {system.showHelpButton && (
            <Entry
              onClick={() => {
                void openLink(SUPPORT_URL);
                void trackEvent("SidebarOpenHelp");
              }}
            >
              <i className="fa fa-question-circle" /> Help
            </Entry>
          )}
        </div>
      </div>

      <div className="sidebar-footer">
        <a className="sidebar-version" onClick={act(() => void AppService.OpenMetaWindow())}>
          Morvane {currentVersion || "2.unknown"}
        </a>
        {isDebug && (
          <>
            {" "}
            <a className="sidebar-debug" onClick={act(() => void AppService.OpenDebugWindow({}))}>
              (debug)
            </a>
          </>
        )}
        <StatusFooter />
      </div>
    </div>
  );
}

const Connected = connectStores(
  [settingsStore, ["accounts", "sidebarFolders", "currentAccount", "system"]],
  [filterStore, ["folderNames"]],
  [systemStore, ["currentVersion", "isDebug", "hasUpdate", "update"]],
)(SidebarView);

/** The folders, accounts and window links on the left of the board. */
export function Sidebar({ firstColumn }: { firstColumn: string }) {
  return <Connected firstColumn={firstColumn} />;
}
