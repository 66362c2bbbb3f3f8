import type { ReactNode } from "react";
import { Store } from "./store";

export type TooltipPosition = "default" | "left" | "right" | string;

export interface TooltipProps {
  visible: boolean;
  text: ReactNode;
  targetElement: HTMLElement | null;
  position: TooltipPosition;
}

export class TooltipStore extends Store<TooltipProps> {
  constructor() {
    super({ visible: false, text: null, targetElement: null, position: "default" });
  }

  show(text: ReactNode, targetElement: HTMLElement, position: TooltipPosition = "default"): void {
    this.props = { visible: true, text, targetElement, position };
    this.triggerUpdate();
  }

  hide(): void {
    if (!this.props.visible) return;
    this.props = { visible: false, text: null, targetElement: null, position: "default" };
    this.triggerUpdate();
  }
}
