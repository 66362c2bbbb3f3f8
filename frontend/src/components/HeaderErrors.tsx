import type { MouseEvent, ReactNode } from "react";
import { AppService } from "../bridge/services";
import { requestStore } from "../stores";
import type { ErrorRecord } from "../stores/request";
import { connectStores } from "../stores/store";
import { SUPPORT_URL } from "../util/links";

interface Props {
  requestErrors: ErrorRecord[];
  networkErrors: ErrorRecord[];
  refusedErrors: ErrorRecord[];
}

/** A link's click handler that stays on the page and runs action instead. */
const instead = (action: () => void) => (event: MouseEvent) => {
  event.preventDefault();
  action();
};

const restart = instead(() => void AppService.RestartApp());
const openSupport = instead(() => void AppService.OpenLink(SUPPORT_URL));
const clearNetworkErrors = instead(() => requestStore.clearNetworkErrors());
const clearRefusedErrors = instead(() => requestStore.clearRefusedErrors());

interface GroupProps {
  kind: string;
  color: string;
  icon: string;
  count: number;
  onClick: (event: MouseEvent) => void;
  children: ReactNode;
}

/** One error icon with its count, and the panel beside it. */
function ErrorGroup({ kind, color, icon, count, onClick, children }: GroupProps) {
  return (
    <div className={`header-error ${kind}`}>
      <a href="#" className={color} onClick={onClick}>
        <i className={`fa ${icon}`} /> {count}
      </a>
      <div className="header-error-panel">{children}</div>
    </div>
  );
}

function HeaderErrorsView({ requestErrors = [], networkErrors = [], refusedErrors = [] }: Partial<Props>) {
  return (
    <div className="header-errors">
      {refusedErrors.length > 0 && (
        <ErrorGroup kind="refused-errors" color="red" icon="fa-key" count={refusedErrors.length} onClick={clearRefusedErrors}>
          {refusedErrors.map((e, i) => (
            <div className="header-error-entry" key={i}>
              <p>{e.message}</p>
            </div>
          ))}
          <p>Click to clear!</p>
        </ErrorGroup>
      )}
      {requestErrors.length > 0 && (
        <ErrorGroup
          kind="request-errors"
          color="red"
          icon="fa-exclamation-triangle"
          count={requestErrors.length}
          onClick={restart}
        >
          <p>Morvane encountered a serious sync or UI error.</p>
          <p>
            Click the icon to restart Morvane. Please consider submitting a bug report with the information below.{" "}
            <a href={SUPPORT_URL} onClick={openSupport}>
              More information
            </a>
            .
          </p>
          {requestErrors.map((e, i) => (
            <div className="header-error-entry" key={i}>
              <strong>{e.action}</strong>
              {e.accountName && `: ${e.accountName}`}
              {e.folderName && `/${e.folderName}`}
              <textarea readOnly value={e.message} />
            </div>
          ))}
        </ErrorGroup>
      )}
      {networkErrors.length > 0 && (
        <ErrorGroup
          kind="network-errors"
          color="yellow"
          icon="fa-bolt"
          count={networkErrors.length}
          onClick={clearNetworkErrors}
        >
          <p>Morvane cannot connect! Click to clear!</p>
          {networkErrors.map((e, i) => (
            <div className="header-error-entry" key={i}>
              <p>{e.message}</p>
              <code>{JSON.stringify(e.error)}</code>
            </div>
          ))}
        </ErrorGroup>
      )}
    </div>
  );
}

/** The error icons of the main window's sidebar header, shown while their lists are not empty. */
export const HeaderErrors = connectStores([requestStore, ["requestErrors", "networkErrors", "refusedErrors"]])(HeaderErrorsView);
