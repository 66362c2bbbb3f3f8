import { useCallback } from "react";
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
  // One ref callback for the element's life: a new one per render would
  // disconnect and reconnect the target each time.
  const ref = useCallback((el: HTMLElement | null) => void drop(el), [drop]);
  return { hover, drop: ref };
}
