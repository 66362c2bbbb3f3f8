import { act } from "react";
import { createRoot } from "react-dom/client";
import { DndProvider } from "react-dnd";
import { HTML5Backend } from "react-dnd-html5-backend";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { contactsStore, settingsStore } from "../../stores";
import type { EmailThread as Thread } from "../../stores/emails";
import { connectMock, settle } from "../../testing/page";
import { summariseThread } from "../../threading/summary";
import { AFTER_PAINT_MAX_MS, Avatar } from "./Avatar";
import { EmailThread } from "./EmailThread";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: ReturnType<typeof createRoot>;

beforeEach(() => {
  connectMock();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.restoreAllMocks();
});

describe("Avatar", () => {
  it.each([
    // A 1 x 1 PNG.
    ["an image", "image/png", "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg", "img"],
    ["another type", "text/html", "PHNjcmlwdD4", "span"],
    ["an SVG image", "image/svg+xml", "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4", "span"],
    ["no data", "image/png", null, "span"],
  ])("with %s shows %s", async (_case, contentType, data, tag) => {
    settingsStore.props.system.loadContactIcons = true;
    const email = `${contentType}-${data}@x.example`;
    const getAvatar = vi.spyOn(contactsStore, "getAvatar").mockResolvedValue({ contentType, data });
    act(() =>
      root.render(
        <>
          <Avatar address={{ name: "Ada Lovelace", email }} />
          <Avatar address={{ name: "Ada", email }} />
        </>,
      ),
    );
    // The look-up waits for the frame that shows the avatars.
    await act(() => vi.waitFor(() => expect(getAvatar).toHaveBeenCalled(), { timeout: 2000 }));
    await act(settle);
    // Asked once per address, whatever the number of avatars showing it.
    expect(getAvatar).toHaveBeenCalledTimes(1);
    const first = container.firstElementChild!;
    expect(first.tagName.toLowerCase()).toBe(tag);
    if (tag === "img") expect(first.getAttribute("src")).toBe(`data:${contentType};base64,${data}`);
    else expect(first.textContent).toBe("AL");
  });

  it("shows initials without a look-up while contact icons are off", async () => {
    settingsStore.props.system.loadContactIcons = false;
    const getAvatar = vi.spyOn(contactsStore, "getAvatar");
    act(() => root.render(<Avatar address={{ name: "", email: "zed@x.example" }} />));
    await act(() => new Promise((resolve) => setTimeout(resolve, AFTER_PAINT_MAX_MS + 50)));
    expect(getAvatar).not.toHaveBeenCalled();
    expect(container.textContent).toBe("z");
  });
});

describe("EmailThread", () => {
  const message = (over: Record<string, unknown>) =>
    ({
      accountMessageId: "Work-<a@x>",
      accountName: "Work",
      date: "2026-01-15T10:00:00Z",
      subject: "Hello",
      flags: [],
      from: [{ name: "Ada Lovelace", email: "ada@x.example" }],
      folderUids: { inbox: 1 },
      excerpt: "",
      parts: [],
      ...over,
    }) as never;

  it("shows the excerpt as text, its labels, counters and classes", () => {
    settingsStore.props.system.loadContactIcons = false;
    const thread = summariseThread([
      message({ excerpt: "<img src=x onerror=alert(1)> &amp; more", folderUids: { inbox: 2, Projects: 5 } }),
      message({
        accountMessageId: "Work-<b@x>",
        date: "2026-01-14T10:00:00Z",
        from: [{ name: "Bob", email: "bob@x.example" }],
        parts: [{ description: "a.pdf" }],
        flags: ["\\Seen", "\\Flagged"],
      }),
    ]) as Thread;
    act(() =>
      root.render(
        <DndProvider backend={HTML5Backend}>
          <EmailThread thread={thread} folder="inbox" />
        </DndProvider>,
      ),
    );
    const item = container.querySelector(".email")!;
    expect(item.querySelector(".email-excerpt img")).toBeNull();
    expect(item.querySelector(".email-excerpt")!.textContent).toBe("<img src=x onerror=alert(1)> & more");
    expect(item.querySelector(".email-senders")!.textContent).toBe("Ada, Bob");
    expect(item.querySelector(".email-labels")!.textContent!.trim()).toBe("Projects");
    expect([...item.querySelectorAll(".email-counter")].map((c) => c.textContent!.trim())).toEqual(["2", "2", "1"]);
    expect(item.querySelector(".email-star")).not.toBeNull();
    expect(item.className).toBe("email unread");
  });
});
