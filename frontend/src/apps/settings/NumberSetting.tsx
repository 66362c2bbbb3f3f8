import { Component } from "react";
import { parseWholeNumber } from "./accounts";

interface Props {
  label: string;
  name: string;
  value: number;
  onSave: (value: number) => void;
}

interface State {
  text: string;
  invalid: boolean;
}

/** Quiet time after the last keystroke before a number is saved. */
export const NUMBER_SAVE_DELAY_MS = 500;

/**
 * A program-wide number. It saves on blur or once typing pauses, never per
 * keystroke: typing 30000 would otherwise pass through 3, 30 and 300, each
 * applied by every window. Only whole numbers from 0 are saved.
 */
export class NumberSetting extends Component<Props, State> {
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(props: Props) {
    super(props);
    this.state = { text: String(props.value), invalid: false };
  }

  componentDidUpdate(prev: Props): void {
    // A value saved elsewhere (or put back by the back end) shows unless an edit is pending.
    if (prev.value !== this.props.value && this.timer === null && parseWholeNumber(this.state.text) !== this.props.value) {
      this.setState({ text: String(this.props.value), invalid: false });
    }
  }

  componentWillUnmount(): void {
    this.flush();
  }

  private onChange = (text: string) => {
    this.setState({ text, invalid: parseWholeNumber(text) === null });
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), NUMBER_SAVE_DELAY_MS);
  };

  private flush = () => {
    if (this.timer === null) return;
    clearTimeout(this.timer);
    this.timer = null;
    const value = parseWholeNumber(this.state.text);
    if (value !== null && value !== this.props.value) this.props.onSave(value);
  };

  render() {
    const { label, name } = this.props;
    return (
      <label className="settings-number">
        {label}
        <input
          type="number"
          name={name}
          min={0}
          step={1}
          className={this.state.invalid ? "invalid" : undefined}
          value={this.state.text}
          onChange={(e) => this.onChange(e.target.value)}
          onBlur={this.flush}
        />
      </label>
    );
  }
}
