import { Component, type ErrorInfo, type MouseEvent, type ReactNode } from "react";
import { AppService } from "../bridge/services";
import { SUPPORT_URL } from "../util/links";
import { log } from "../util/log";

interface State {
  error: Error | null;
  showDebug: boolean;
}

function openLink(url: string) {
  return (event: MouseEvent) => {
    event.preventDefault();
    void AppService.OpenLink(url);
  };
}

/** Shows the error page in place of a view that threw while rendering. */
export class ErrorBoundary extends Component<{ children?: ReactNode }, State> {
  state: State = { error: null, showDebug: false };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    log.error("[ErrorBoundary] view failed to render", error, info.componentStack);
  }

  private restart = (event: MouseEvent) => {
    event.preventDefault();
    void AppService.RestartApp();
  };

  private toggleDebug = (event: MouseEvent) => {
    event.preventDefault();
    this.setState((s) => ({ showDebug: !s.showDebug }));
  };

  render() {
    const { error, showDebug } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="error-page">
        <h1>
          <img src="/icon.png" width={24} alt="" /> Something broke!
        </h1>
        <a href="#" onClick={this.restart}>
          Click here to restart!
        </a>
        <p>
          So this is embarrassing - something broke! If this error persists, please go to:{" "}
          <a href={SUPPORT_URL} onClick={openLink(SUPPORT_URL)}>
            {SUPPORT_URL}
          </a>
          .
        </p>
        <a href="#" className="error-debug-toggle" onClick={this.toggleDebug}>
          Show debug information {showDebug ? "↑" : "↓"}
        </a>
        {showDebug && <pre className="error-debug">{`${error.message}\n\n${error.stack ?? ""}`}</pre>}
      </div>
    );
  }
}
