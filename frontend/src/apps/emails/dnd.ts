import { useDrop } from "react-dnd";
import { canDropOn, DRAG_TYPE, type DragItem } from "./actions";
import { threadActions } from "./wiring";

/**
 * Makes an element (a column, a sidebar folder) a drop target for dragged
 * threads: a drop moves the thread to the folder, refused for the thread's
 * own folder. `hover` is true while an allowed thread is over it.
 */
export function useFolderDrop(folder: string) {
  const [{ hover }, drop] = useDrop(
    () => ({
      accept: DRAG_TYPE,
      canDrop: (drag: DragItem) => canDropOn(drag, folder),
      drop: (drag: DragItem) => threadActions.moveThreadTo(drag, folder),
      collect: (monitor) => ({ hover: monitor.isOver() && monitor.canDrop() }),
    }),
    [folder],
  );
  return { hover, drop };
}
