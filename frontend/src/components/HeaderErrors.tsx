import type { MouseEvent } from "react";
import { AppService } from "../bridge/services";
import { requestStore } from "../stores";
import type { ErrorRecord } from "../stores/request";
import { connectStores } from "../stores/store";
import { SUPPORT_URL } from "../util/links";

interface Props {
  requestErrors: ErrorRecord[];
  networkErrors: ErrorRecord[];
}

const restart = (event: MouseEvent) => {
  event.preventDefault();
  void AppService.RestartApp();
};

const openSupport = (event: MouseEvent) => {
  event.preventDefault();
  void AppService.OpenLink(SUPPORT_URL);
};

const clearNetworkErrors = (event: MouseEvent) => {
  event.preventDefault();
  requestStore.clearNetworkErrors();
};

function HeaderErrorsView({ requestErrors = [], networkErrors = [] }: Partial<Props>) {
  return (
    <div className="header-errors">
      {requestErrors.length > 0 && (
        <div className="header-error request-errors">
          <a href="#" className="red" onClick={restart}>
            <i className="fa fa-exclamation-triangle" /> {requestErrors.length}
          </a>
          <div className="header-error-panel">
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
          </div>
        </div>
      )}
      {networkErrors.length > 0 && (
        <div className="header-error network-errors">
          <a href="#" className="yellow" onClick={clearNetworkErrors}>
            <i className="fa fa-bolt" /> {networkErrors.length}
          </a>
          <div className="header-error-panel">
            <p>Morvane cannot connect! Click to clear!</p>
            {networkErrors.map((e, i) => (
              <div className="header-error-entry" key={i}>
                <p>{e.message}</p>
                <code>{JSON.stringify(e.error)}</code>
              </div>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

/** The error icons of the main window's sidebar header, shown while their lists are not empty. */
export const HeaderErrors = connectStores([requestStore, ["requestErrors", "networkErrors"]])(HeaderErrorsView);
