import { Store } from "./store";

export type InputHandler = (value: unknown) => void;

export interface ControlInputProps {
  open: boolean;
  inputHandler: InputHandler | null;
  extraProps: Record<string, unknown>;
}

const closed = (): ControlInputProps => ({ open: false, inputHandler: null, extraProps: {} });

/** The move chooser and other one-question inputs over the main window. */
export class ControlInputStore extends Store<ControlInputProps> {
  constructor() {
    super(closed());
  }

  open(handler: InputHandler, extraProps: Record<string, unknown> = {}): void {
    this.props = { open: true, inputHandler: handler, extraProps };
    this.triggerUpdate();
  }

  close(callHandler = true): void {
    if (!this.props.open) return;
    const handler = this.props.inputHandler;
    if (callHandler) handler?.(null);
    this.props = closed();
    this.triggerUpdate();
  }
}
