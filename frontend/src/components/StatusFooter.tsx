import { useState } from "react";
import { requestStore } from "../stores";
import type { PendingRequest } from "../stores/request";
import { connectStores } from "../stores/store";

interface Props {
  fetchRequests: Record<number, string>;
  pushRequests: Record<number, string>;
  pendingRequests: PendingRequest[];
}

function Counter({ icon, count, colour }: { icon: string; count: number; colour: string }) {
  return (
    <span className={`status-counter ${count > 0 ? colour : ""}`}>
      <i className={`fa fa-${icon}`} /> {count}
    </span>
  );
}

function StatusFooterView({ fetchRequests = {}, pushRequests = {}, pendingRequests = [] }: Partial<Props>) {
  const [open, setOpen] = useState(false);
  const fetching = Object.values(fetchRequests);
  const pushing = Object.values(pushRequests);
  return (
    <div className="status-footer">
      <Counter icon="arrow-down" count={fetching.length} colour="green" />
      <Counter icon="arrow-up" count={pushing.length} colour="red" />
      <Counter icon="clock-o" count={pendingRequests.length} colour="yellow" />
      <a href="#" className="status-toggle" onClick={(e) => (e.preventDefault(), setOpen(!open))}>
        <i className={`fa fa-chevron-${open ? "down" : "up"}`} />
      </a>
      {open && (
        <div className="status-bar">
          <div className="status-column">
            {fetching.length} fetching
            <ul>{fetching.map((label, i) => <li key={i}>{label}</li>)}</ul>
          </div>
          <div className="status-column">
            {pushing.length} pushing
            <ul>{pushing.map((label, i) => <li key={i}>{label}</li>)}</ul>
          </div>
          <div className="status-column">{pendingRequests.length} pending pushes</div>
        </div>
      )}
    </div>
  );
}

/** Running fetches, pushes and pending undoable actions, with the status bar. */
export const StatusFooter = connectStores([requestStore, ["fetchRequests", "pushRequests", "pendingRequests"]])(StatusFooterView);
