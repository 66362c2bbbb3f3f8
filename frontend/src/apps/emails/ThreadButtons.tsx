import type { MouseEvent, ReactNode } from "react";
import { Tooltip } from "../../components/Tooltip";
import { keyboard } from "../../stores";
import { threadButtons } from "./actions";
import type { ThreadMarks } from "../../stores/columns";
import type { ThreadItemState } from "../../stores/itemMarks";
import type { ThreadItem } from "../../stores/threadItem";
import { threadActions } from "./wiring";

const Key = ({ name }: { name: string }) => (
  <>
    {" ("}
    <i className="fa fa-keyboard-o" /> {name})
  </>
);

function Button({ tip, icon, busy, className = "", onClick }: { tip: ReactNode; icon: string; busy: boolean; className?: string; onClick: (e: MouseEvent) => void }) {
  return (
    <Tooltip text={tip}>
      <a className={`email-button ${className}`} onClick={onClick}>
        <i className={busy ? "fa fa-cog fa-spin" : `fa ${icon}`} />
      </a>
    </Tooltip>
  );
}

/**
 * Runs a keyboard-controller action for this item: the controller acts on
 * the selected item, so the clicked one is selected first (hovering selects
 * only while no thread is open).
 */
function onItem(item: ThreadItem, run: (e: MouseEvent) => void) {
  return (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
    if (keyboard.currentComponent !== item) keyboard.setThreadComponent(item);
    run(e);
  };
}

/** The action buttons in a thread item's meta line. */
export function ThreadButtons({ item, state, marks, folder }: { item: ThreadItem; state: ThreadItemState; marks: ThreadMarks; folder: string }) {
  const shown = threadButtons(folder);
  const deletes = threadActions.deletesOnTrash(item);
  return (
    <>
      {shown.star && (
        <Button
          tip={
            <>
              {marks.starred ? "Unstar" : "Star"}
              <Key name="s" />
            </>
          }
          icon={marks.starred ? "fa-star" : "fa-star-o"}
          busy={state.starring}
          className="email-star-button"
          onClick={onItem(item, () => void keyboard.starCurrentThread())}
        />
      )}
      {shown.move && (
        <Button
          tip={
            <>
              Move
              <Key name="m" />
            </>
          }
          icon="fa-folder-open"
          busy={state.moving}
          className="email-move-button"
          onClick={onItem(item, () => keyboard.startMoveCurrentThread())}
        />
      )}
      {shown.archive && (
        <Button
          tip={
            <>
              Archive
              <Key name="enter" />
            </>
          }
          icon="fa-archive"
          busy={state.archiving}
          className="email-archive-button"
          onClick={onItem(item, (e) => keyboard.archiveCurrentThread(e))}
        />
      )}
      {shown.restore && (
        <Button
          tip="Restore to inbox"
          icon="fa-inbox"
          busy={state.restoring}
          className="email-restore-button"
          onClick={(e) => {
            e.stopPropagation();
            e.preventDefault();
            threadActions.handleClickRestore(item);
          }}
        />
      )}
      {shown.trash && (
        <Button
          tip={
            <>
              {deletes ? "Delete permanently" : "Trash"}
              <Key name="backspace" />
            </>
          }
          icon={`fa-trash${deletes ? " red" : ""}`}
          busy={state.trashing}
          className="email-trash-button"
          onClick={onItem(item, (e) => keyboard.trashCurrentThread(e))}
        />
      )}
    </>
  );
}
