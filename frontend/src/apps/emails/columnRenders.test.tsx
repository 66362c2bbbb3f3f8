import { act, Profiler, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { DndProvider } from "react-dnd";
import { HTML5Backend } from "react-dnd-html5-backend";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getColumnMetaStore, getColumnStore, mainEmailStore, settingsStore } from "../../stores";
import type { EmailThread as Thread, StoredEmail } from "../../stores/emails";
import { connectMock, settle } from "../../testing/page";
import { summariseThread } from "../../threading/summary";
import { firstItems, MOUNT_STEP } from "./column";
import { EmailColumn } from "./EmailColumn";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const message = (n: number, flags: string[] = ["\\Seen"]) =>
  ({
    accountMessageId: `Work-<m${n}@x>`,
    accountName: "Work",
    date: new Date(Date.UTC(2026, 0, 1) + n * 60_000).toISOString(),
    subject: `Subject ${n}`,
    flags,
    from: [{ name: "Ada Lovelace", email: "ada@x.example" }],
    folderUids: { inbox: n },
    excerpt: "",
    parts: [],
  }) as unknown as StoredEmail;

const threadsOf = (messages: StoredEmail[]) => messages.map((m) => summariseThread([m]) as Thread);

let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

beforeEach(() => {
  connectMock();
  settingsStore.props.system.loadContactIcons = false;
  // The columns' first show would load from the back end.
  vi.spyOn(mainEmailStore, "onShowFolder").mockResolvedValue();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

/** Columns are drop targets: they render inside the board's drag-and-drop provider. */
const Dnd = ({ children }: { children: ReactNode }) => <DndProvider backend={HTML5Backend}>{children}</DndProvider>;

describe("the columns of a board", () => {
  it("re-render only for their own column store or meta store", async () => {
    const folders = ["render-a", "render-b", "render-c"];
    const renders: Record<string, number> = Object.fromEntries(folders.map((f) => [f, 0]));
    act(() =>
      root.render(
        <Dnd>
          {folders.map((folder, i) => (
            <Profiler key={folder} id={folder} onRender={(id) => renders[id]++}>
              <EmailColumn
                folder={folder}
                index={i}
                left={folders[i - 1] ?? null}
                right={folders[i + 1] ?? null}
                currentAccount={null}
                currentColumns={folders}
                isSearching={false}
              />
            </Profiler>
          ))}
        </Dnd>,
      ),
    );
    await act(settle);
    const before = { ...renders };
    const since = () => Object.fromEntries(folders.map((f) => [f, renders[f] - before[f]]));

    const messages = [1, 2, 3].map((n) => message(n));
    await act(async () => getColumnStore("render-a").setThreads(threadsOf(messages)));
    expect(since()).toMatchObject({ "render-b": 0, "render-c": 0 });
    expect(since()["render-a"]).toBeGreaterThan(0);
    expect(container.querySelectorAll('[data-folder="render-a"] .email')).toHaveLength(3);

    Object.assign(before, renders);
    await act(async () => getColumnMetaStore("render-b").setAccountMeta("Work", 12));
    expect(since()).toMatchObject({ "render-a": 0, "render-c": 0 });
    expect(container.querySelector('[data-folder="render-b"] .column-count')!.textContent).toBe("12 emails in 1 account");

    // A rebuild that changes nothing a column shows renders nothing.
    Object.assign(before, renders);
    await act(async () => {
      getColumnStore("render-a").setThreads(threadsOf(messages));
      getColumnMetaStore("render-b").setAccountMeta("Work", 12);
    });
    expect(since()).toEqual({ "render-a": 0, "render-b": 0, "render-c": 0 });
  }, 30_000);

  it("mounts a long list in steps until every thread is in the document, newest first", async () => {
    // More than the first render and one step mount.
    const FIRST_ITEMS = firstItems();
    const total = FIRST_ITEMS + MOUNT_STEP + 10;
    const messages = Array.from({ length: total }, (_, i) => message(i + 1));
    act(() =>
      root.render(
        <Dnd>
          <EmailColumn folder="render-long" index={0} left={null} right={null} currentAccount={null} currentColumns={["render-long"]} isSearching={false} />
        </Dnd>,
      ),
    );
    await act(async () => getColumnStore("render-long").setThreads(threadsOf(messages)));
    for (let i = 0; i < 20 && container.querySelectorAll(".email").length < total; i++) await act(settle);
    const hashes = [...container.querySelectorAll(".email")].map((e) => e.getAttribute("data-hash"));
    expect(hashes).toHaveLength(total);
    expect(hashes[0]).toBe(`Work-<m${total}@x>`);
    expect(hashes[total - 1]).toBe("Work-<m1@x>");

    // Emptied and filled again, it still ends whole.
    await act(async () => getColumnStore("render-long").setThreads([]));
    await act(async () => getColumnStore("render-long").setThreads(threadsOf(messages.slice(0, FIRST_ITEMS + 5))));
    for (let i = 0; i < 20 && container.querySelectorAll(".email").length < FIRST_ITEMS + 5; i++) await act(settle);
    expect(container.querySelectorAll(".email")).toHaveLength(FIRST_ITEMS + 5);
    // jsdom renders in development mode: slow on a loaded machine.
  }, 30_000);
});

describe("a column before its first page", () => {
  it("shows that it is loading, never that it is empty, until a page has come", async () => {
    const folder = "first-page";
    const text = () => container.querySelector(".column-list")!.textContent;
    const spinner = () => container.querySelector('.column-list [aria-label="loading"]');
    act(() =>
      root.render(
        <Dnd>
          <EmailColumn folder={folder} index={0} left={null} right={null} currentAccount={null} currentColumns={[folder]} isSearching={false} />
        </Dnd>,
      ),
    );
    await act(settle);
    const meta = getColumnMetaStore(folder);
    expect(text()).not.toContain("This folder is empty.");
    expect(spinner()).not.toBeNull();

    // A first page that failed everywhere says nothing once nothing runs;
    // the failure itself is shown with the board's errors.
    act(() => meta.setFirstPage("failed"));
    expect(spinner()).toBeNull();
    expect(text()).not.toContain("This folder is empty.");
    act(() => meta.setLoading(true));
    expect(spinner()).not.toBeNull();

    act(() => {
      meta.setFirstPage("in");
      meta.setLoading(false);
    });
    expect(text()).toContain("This folder is empty.");
    expect(spinner()).toBeNull();
    await act(async () => getColumnStore(folder).setThreads(threadsOf([message(1)])));
    expect(container.querySelectorAll(`.column[data-folder="${folder}"] .email`)).toHaveLength(1);
  });

  it("shows that a search runs, not that the folder is empty, until its results come", async () => {
    const folder = "searched";
    const text = () => container.querySelector(".column-list")!.textContent;
    const spinner = () => container.querySelector('.column-list [aria-label="loading"]');
    const meta = getColumnMetaStore(folder);
    act(() => meta.setFirstPage("in"));
    act(() =>
      root.render(
        <Dnd>
          <EmailColumn folder={folder} index={0} left={null} right={null} currentAccount={null} currentColumns={[folder]} isSearching={true} />
        </Dnd>,
      ),
    );
    await act(settle);
    act(() => meta.setSearchRunning(true));
    expect(spinner()).not.toBeNull();
    expect(text()).not.toContain("This folder is empty.");
    // No result anywhere: now it is so.
    act(() => meta.setSearchRunning(false));
    expect(spinner()).toBeNull();
    expect(text()).toContain("This folder is empty.");
  });

  it("while searching, follows the search alone, also for a folder whose first page never came", async () => {
    const folder = "searched-unloaded";
    const text = () => container.querySelector(".column-list")!.textContent;
    const spinner = () => container.querySelector('.column-list [aria-label="loading"]');
    const meta = getColumnMetaStore(folder);
    act(() => meta.setLoading(true));
    act(() =>
      root.render(
        <Dnd>
          <EmailColumn folder={folder} index={0} left={null} right={null} currentAccount={null} currentColumns={[folder]} isSearching={true} />
        </Dnd>,
      ),
    );
    await act(settle);
    // The folder's own page load is not the search's.
    expect(spinner()).toBeNull();
    expect(text()).toContain("This folder is empty.");
    act(() => meta.setSearchRunning(true));
    expect(spinner()).not.toBeNull();
    act(() => meta.setSearchRunning(false));
    expect(spinner()).toBeNull();
    expect(text()).toContain("This folder is empty.");
    expect(meta.props.firstPage).toBe("waiting");
    act(() => meta.setLoading(false));
  });
});

describe("a column with threads", () => {
  it("holds only its threads: no empty text and no spinner behind them", async () => {
    const folder = "filled";
    const list = () => container.querySelector(".column-list")!;
    const meta = getColumnMetaStore(folder);
    act(() =>
      root.render(
        <Dnd>
          <EmailColumn folder={folder} index={0} left={null} right={null} currentAccount={null} currentColumns={[folder]} isSearching={false} />
        </Dnd>,
      ),
    );
    await act(settle);
    await act(async () => {
      getColumnStore(folder).setThreads(threadsOf([message(1), message(2)]));
      meta.setFirstPage("in");
    });
    expect(list().querySelectorAll(".email")).toHaveLength(2);
    expect(list().querySelector(".column-empty")).toBeNull();
    expect(list().textContent).not.toContain("This folder is empty.");
    // A later page loading shows in the header, not behind the threads.
    act(() => meta.setLoading(true));
    expect(list().querySelector(".column-empty")).toBeNull();
    act(() => meta.setLoading(false));
    // Emptied (its last thread moved away): the empty text is back.
    await act(async () => getColumnStore(folder).setThreads([]));
    expect(list().textContent).toContain("This folder is empty.");
  });

  it("shows the spinner, not the empty text, while an empty folder's page loads again", async () => {
    const folder = "reloaded";
    const text = () => container.querySelector(".column-list")!.textContent;
    const spinner = () => container.querySelector('.column-list [aria-label="loading"]');
    const meta = getColumnMetaStore(folder);
    act(() => meta.setFirstPage("in"));
    act(() =>
      root.render(
        <Dnd>
          <EmailColumn folder={folder} index={0} left={null} right={null} currentAccount={null} currentColumns={[folder]} isSearching={false} />
        </Dnd>,
      ),
    );
    await act(settle);
    expect(text()).toContain("This folder is empty.");
    act(() => meta.setLoading(true));
    expect(spinner()).not.toBeNull();
    expect(text()).not.toContain("This folder is empty.");
    act(() => meta.setLoading(false));
    expect(text()).toContain("This folder is empty.");
  });
});
