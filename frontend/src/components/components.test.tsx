import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorBoundary } from "./ErrorBoundary";
import { HeaderErrors } from "./HeaderErrors";
import { StatusFooter } from "./StatusFooter";
import { Tooltip, TooltipLayer } from "./Tooltip";
import { requestStore, tooltipStore } from "../stores";
import { CallError } from "../bridge/transport";
import { connectMock, settle } from "../testing/page";
import type { MockBackend } from "../mock/backend";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let backend: MockBackend;
let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

beforeEach(() => {
  backend = connectMock();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const click = (el: Element | null) => act(() => el!.dispatchEvent(new MouseEvent("click", { bubbles: true })));

function Broken(): never {
  throw new Error("render failed");
}

describe("ErrorBoundary", () => {
  it("shows the error page with restart, support link and folding debug information", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    act(() =>
      root.render(
        <ErrorBoundary>
          <Broken />
        </ErrorBoundary>,
      ),
    );
    expect(container.querySelector("h1")?.textContent).toBe(" Something broke!");
    expect(container.querySelector("h1 img")?.getAttribute("src")).toBe("/icon.png");
    const toggle = container.querySelector(".error-debug-toggle");
    expect(toggle?.textContent).toBe("Show debug information ↓");
    click(toggle);
    expect(toggle?.textContent).toBe("Show debug information ↑");
    expect(container.querySelector("pre")?.textContent).toMatch(/^render failed\n\nError: render failed/);
    click(toggle);
    expect(container.querySelector("pre")).toBeNull();

    click([...container.querySelectorAll("a")].find((a) => a.textContent === "Click here to restart!")!);
    click(container.querySelector("p a"));
    await settle();
    expect(backend.callsOf("AppService.RestartApp")).toHaveLength(1);
    expect(backend.callsOf("AppService.OpenLink").map((c) => c.args[0])).toEqual(["https://morvane.app/support"]);
  });
});

describe("HeaderErrors and StatusFooter", () => {
  it("show the error icons only while there are errors; the network icon clears", () => {
    requestStore.props.requestErrors = [];
    requestStore.props.networkErrors = [];
    act(() => root.render(<HeaderErrors />));
    expect(container.querySelector(".header-error")).toBeNull();
    act(() => {
      requestStore.addError("Failed to sync folder emails", new CallError({ message: "NO", kind: "RuntimeError", cause: { accountName: "Work", folderName: "inbox", error: "NO" } }));
      requestStore.addError("Failed to sync folder emails", new CallError({ message: "refused", kind: "RuntimeError", cause: { isNetwork: true, error: "refused" } }));
    });
    const request = container.querySelector(".request-errors");
    expect(request?.querySelector("a")?.textContent).toBe(" 1");
    expect(request?.querySelector(".header-error-entry")?.textContent).toBe("Failed to sync folder emails: Work/inboxNO");
    expect(request?.querySelector("textarea")?.value).toBe("NO");
    expect(container.querySelector(".network-errors .header-error-entry")?.textContent).toBe('refused"refused"');
    click(container.querySelector(".network-errors a"));
    expect(container.querySelector(".network-errors")).toBeNull();
    expect(container.querySelector(".request-errors")).not.toBeNull();
  });

  it("name a refused password, once per account, instead of a serious error", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    requestStore.props.requestErrors = [];
    requestStore.props.refusedErrors = [];
    act(() => root.render(<HeaderErrors />));
    const refused = (account: string, credentialsRefused = true) => {
      const message = `the server refused the password for account "${account}"; enter the new one under Settings, Accounts, Edit: failed imap password login: imap: NO [AUTHENTICATIONFAILED] Authentication failed. alice@mail.example:993`;
      return new CallError({ message, kind: "RuntimeError", cause: { accountName: account, folderName: "inbox", error: message, isNetwork: false, credentialsRefused } });
    };
    act(() => {
      requestStore.addError("Failed to sync folder emails", refused("Work"));
      requestStore.addError("Failed to load threads", refused("Work"));
      requestStore.addError("Failed to sync folder emails", refused("Home"));
    });
    expect(container.querySelector(".request-errors")).toBeNull();
    expect(container.textContent).not.toContain("serious");
    const group = container.querySelector(".refused-errors");
    expect(group?.querySelector("a")?.textContent).toBe(" 2");
    expect([...group!.querySelectorAll(".header-error-entry")].map((e) => e.textContent?.split(":")[0])).toEqual([
      'the server refused the password for account "Home"; enter the new one under Settings, Accounts, Edit',
      'the server refused the password for account "Work"; enter the new one under Settings, Accounts, Edit',
    ]);
    click(group!.querySelector("a"));
    expect(container.querySelector(".refused-errors")).toBeNull();
    expect(backend.callsOf("AppService.RestartApp")).toHaveLength(0);
    // The record's field decides, not the words: the same text without it is a request error.
    act(() => requestStore.addError("Failed to sync folder emails", refused("Work", false)));
    expect(container.querySelector(".refused-errors")).toBeNull();
    expect(container.querySelector(".request-errors")).not.toBeNull();
  });

  it("counts running requests and lists their labels in the status bar", async () => {
    act(() => root.render(<StatusFooter />));
    let release!: () => void;
    let running!: Promise<void>;
    act(() => {
      running = requestStore.doFetchRequest("Sync: Work/inbox", () => new Promise<void>((r) => (release = r)));
    });
    const counters = () => [...container.querySelectorAll(".status-counter")].map((c) => `${c.className.trim()}:${c.textContent}`);
    expect(counters()).toEqual(["status-counter green: 1", "status-counter: 0", "status-counter: 0"]);
    click(container.querySelector(".status-toggle"));
    expect([...container.querySelectorAll(".status-column")].map((c) => c.textContent)).toEqual([
      "1 fetchingSync: Work/inbox",
      "0 pushing",
      "0 pending pushes",
    ]);
    await act(async () => {
      release();
      await running;
    });
    expect(counters()[0]).toBe("status-counter: 0");
  });
});

describe("tooltips", () => {
  it("show below the wrapped control and hide when the pointer leaves", () => {
    act(() =>
      root.render(
        <>
          <TooltipLayer />
          <Tooltip text="Sync emails">
            <button>sync</button>
          </Tooltip>
        </>,
      ),
    );
    const wrapper = container.querySelector(".tooltip-wrapper")!;
    wrapper.getBoundingClientRect = () => ({ top: 10, bottom: 30, left: 40, right: 90, width: 50, height: 20, x: 40, y: 10, toJSON() {} });
    act(() => wrapper.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    const tip = container.querySelector<HTMLElement>(".tooltip");
    expect(tip?.textContent).toBe("Sync emails");
    expect([tip?.style.top, tip?.style.left]).toEqual(["34px", "40px"]);
    act(() => wrapper.dispatchEvent(new MouseEvent("mouseout", { bubbles: true })));
    expect(container.querySelector(".tooltip")).toBeNull();
  });

  it("leaving, take their own tooltip along but not another's", () => {
    const board = (both: boolean) => (
      <>
        <TooltipLayer />
        <Tooltip text="Sync emails">
          <button>sync</button>
        </Tooltip>
        {both && (
          <Tooltip text="Star">
            <button>star</button>
          </Tooltip>
        )}
      </>
    );
    act(() => root.render(board(true)));
    const [sync, star] = container.querySelectorAll(".tooltip-wrapper");
    act(() => star.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    act(() => root.render(board(false)));
    expect(container.querySelector(".tooltip")).toBeNull();

    act(() => root.render(board(true)));
    act(() => sync.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    act(() => root.render(board(false)));
    expect(container.querySelector(".tooltip")?.textContent).toBe("Sync emails");
    act(() => tooltipStore.hide());
  });

  it("fail on an unknown position", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    act(() =>
      root.render(
        <ErrorBoundary>
          <TooltipLayer />
        </ErrorBoundary>,
      ),
    );
    act(() => tooltipStore.show("x", document.body, "above"));
    click(container.querySelector(".error-debug-toggle"));
    expect(container.querySelector("pre")?.textContent).toMatch(/^unknown position: above/);
    act(() => tooltipStore.hide());
  });
});
