import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { connectStores } from "../stores/store";
import { tooltipStore } from "../stores";
import type { TooltipProps, TooltipPosition } from "../stores/tooltip";

const GAP = 4;

/** An inline wrapper that shows `text` by its child while the pointer is over it. */
export function Tooltip({ text, position = "default", children }: { text: ReactNode; position?: TooltipPosition; children?: ReactNode }) {
  const ref = useRef<HTMLSpanElement>(null);
  // Leaving, it takes its own tooltip along, not one another target shows
  // meanwhile (a hovered thread's buttons go as the pointer moves on).
  useEffect(() => {
    const own = ref.current;
    return () => {
      if (tooltipStore.props.targetElement === own) tooltipStore.hide();
    };
  }, []);
  return (
    <span
      ref={ref}
      className="tooltip-wrapper"
      onMouseEnter={() => ref.current && tooltipStore.show(text, ref.current, position)}
      onMouseLeave={() => tooltipStore.hide()}
    >
      {children}
    </span>
  );
}

function place(position: TooltipPosition, target: DOMRect, own: { width: number; height: number } | null): CSSProperties | null {
  switch (position) {
    case "default":
      return { top: target.bottom + GAP, left: target.left };
    case "left":
    case "right":
      // Its size is known only after a hidden first render.
      if (!own) return null;
      return {
        top: target.top + target.height / 2 - own.height / 2,
        left: position === "left" ? target.left - GAP - own.width : target.right + GAP,
      };
    default:
      throw new Error(`unknown position: ${position}`);
  }
}

interface Measured {
  text: ReactNode;
  target: HTMLElement;
  position: TooltipPosition;
  width: number;
  height: number;
}

function TooltipLayerView({ visible, text, targetElement, position = "default" }: Partial<TooltipProps>) {
  const ref = useRef<HTMLDivElement>(null);
  const [measured, setMeasured] = useState<Measured | null>(null);
  const size =
    measured && measured.target === targetElement && measured.text === text && measured.position === position ? measured : null;

  useLayoutEffect(() => {
    if (!visible || !targetElement || !ref.current || size || position === "default") return;
    const { width, height } = ref.current.getBoundingClientRect();
    setMeasured({ text, target: targetElement, position, width, height });
  });

  if (!visible || !targetElement) return null;
  const coords = place(position, targetElement.getBoundingClientRect(), size);
  const style: CSSProperties = coords
    ? { position: "fixed", ...coords }
    : { position: "fixed", top: 0, left: 0, visibility: "hidden" };
  return (
    <div ref={ref} className={`tooltip tooltip-${position}`} style={style} role="tooltip">
      {text}
    </div>
  );
}

/** The one tooltip of the window, drawn above everything. */
export const TooltipLayer = connectStores(tooltipStore)(TooltipLayerView);
