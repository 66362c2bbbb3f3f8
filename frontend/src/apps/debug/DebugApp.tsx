import { Component, type FormEvent } from "react";
import { EmailsService } from "../../bridge/services";
import { keyboard } from "../../stores";

export interface DebugAppProps {
  accountName: string;
  folderName: string;
  uid: string;
}

const MAX_UID = 4294967295;

/** The fetch's UID, or the error to show: a UID is a 32-bit unsigned number written in digits only. */
export function validateDebugInput(accountName: string, folderName: string, uid: string): { uid: number } | { error: string } {
  if (accountName === "" || folderName === "" || uid === "") return { error: "All fields are required" };
  if (!/^\d+$/.test(uid) || Number(uid) > MAX_UID) return { error: "UID must be a valid number" };
  return { uid: Number(uid) };
}

interface State {
  accountName: string;
  folderName: string;
  uid: string;
  loading: boolean;
  error: string;
  email: unknown;
  content: unknown;
  fetched: boolean;
}

/** Fetches one e-mail by account, folder and UID and shows its record and content as JSON. */
export class DebugApp extends Component<Partial<DebugAppProps>, State> {
  constructor(props: Partial<DebugAppProps>) {
    super(props);
    this.state = {
      accountName: props.accountName ?? "",
      folderName: props.folderName ?? "",
      uid: props.uid ?? "",
      loading: false,
      error: "",
      email: null,
      content: null,
      fetched: false,
    };
  }

  componentDidMount(): void {
    keyboard.disabled = true;
    const { accountName, folderName, uid } = this.props;
    // Opened for one message (from a thread): fetch it at once.
    if (accountName && folderName && uid) void this.fetch();
  }

  private onSubmit = (event: FormEvent) => {
    event.preventDefault();
    void this.fetch();
  };

  async fetch(): Promise<void> {
    const { accountName, folderName, uid } = this.state;
    const checked = validateDebugInput(accountName, folderName, uid);
    if ("error" in checked) {
      this.setState({ error: checked.error });
      return;
    }
    this.setState({ loading: true, error: "" });
    try {
      const [email, content] = await EmailsService.GetAccountFolderEmailAndContent(accountName, folderName, checked.uid);
      this.setState({ email, content, fetched: true, loading: false });
    } catch (err) {
      const message = err instanceof Error ? err.message : "";
      this.setState({ error: message || "Failed to fetch email", fetched: false, loading: false });
    }
  }

  render() {
    const { accountName, folderName, uid, loading, error, email, content, fetched } = this.state;
    return (
      <div
        className="debug-app"
        data-view="debug"
        data-account={this.props.accountName ?? ""}
        data-folder={this.props.folderName ?? ""}
        data-uid={this.props.uid ?? ""}
        style={loading ? { cursor: "wait" } : undefined}
      >
        <h1>Morvane Debugger</h1>
        <form onSubmit={this.onSubmit}>
          <label>
            Account Name:
            <input type="text" name="accountName" placeholder="e.g., you@example.com" value={accountName} onChange={(e) => this.setState({ accountName: e.target.value })} />
          </label>
          <label>
            Folder Name:
            <input type="text" name="folderName" placeholder="e.g., INBOX" value={folderName} onChange={(e) => this.setState({ folderName: e.target.value })} />
          </label>
          <label>
            UID:
            <input type="text" name="uid" placeholder="e.g., 12345" value={uid} onChange={(e) => this.setState({ uid: e.target.value })} />
          </label>
          <button type="submit" disabled={loading}>
            {loading ? "Fetching..." : "Fetch Email"}
          </button>
        </form>
        {error !== "" && (
          <div className="debug-error">
            <strong>Error:</strong> {error}
          </div>
        )}
        {fetched && (
          <div className="debug-result">
            <h3>Email Data:</h3>
            <pre className="debug-json" data-block="email">{JSON.stringify(email, null, 2)}</pre>
            <h3>Content Data:</h3>
            <pre className="debug-json" data-block="content">{JSON.stringify(content, null, 2)}</pre>
          </div>
        )}
      </div>
    );
  }
}
