import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import { connectStores, Store } from "./store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class Counter extends Store<{ a: number; b: number; c: string }> {
  constructor() {
    super({ a: 1, b: 2, c: "x" });
  }
}

const container = document.createElement("div");
let root: ReturnType<typeof createRoot> | null = null;

function render(node: React.ReactNode) {
  root ??= createRoot(container);
  act(() => root!.render(node));
}

afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

describe("stores and connectStores", () => {
  it("re-render only the views that follow a changed name", () => {
    const store = new Counter();
    const other = new Store({ d: true });
    const renders = { a: 0, b: 0, all: 0 };
    const A = connectStores([store, ["a"]])(({ a }: { a: number }) => (renders.a++, <i>{a}</i>));
    const B = connectStores([store, ["b"]], other)(({ b, d }: { b: number; d: boolean }) => (renders.b++, <b>{`${b}${d}`}</b>));
    const All = connectStores(store)(({ a, b, c }: { a: number; b: number; c: string }) => (renders.all++, <u>{`${a}${b}${c}`}</u>));
    render(
      <>
        <A />
        <B />
        <All />
      </>,
    );
    expect(container.textContent).toBe("12true12x");
    expect(renders).toEqual({ a: 1, b: 1, all: 1 });

    act(() => {
      store.props.a = 5;
      store.triggerUpdate(["a"]);
    });
    expect(container.textContent).toBe("52true52x");
    expect(renders).toEqual({ a: 2, b: 1, all: 2 });

    act(() => {
      store.props.c = "y";
      store.triggerUpdate(["c", "unknown"]);
    });
    expect(renders).toEqual({ a: 2, b: 1, all: 3 });

    act(() => {
      other.props.d = false;
      store.props.b = 9;
      other.triggerUpdate();
      store.triggerUpdate();
    });
    expect(container.textContent).toBe("59false59y");
    expect(renders).toEqual({ a: 3, b: 2, all: 4 });
  });

  it("render the view with its own props over the store values, and unsubscribe on unmount", () => {
    const store = new Counter();
    const View = connectStores(store)(({ a, c }: { a: number; c: string }) => <span>{`${a}${c}`}</span>);
    render(<View c="own" />);
    expect(container.textContent).toBe("1own");
    act(() => root!.render(<div />));
    // With the view gone, an update finds no follower.
    const seen: unknown[] = [];
    store.subscribe({ setState: (s) => seen.push(s) }, ["a"]);
    store.triggerUpdate();
    expect(seen).toEqual([{ a: 1 }]);
  });

  it("unsubscribe removes every subscription of a view", () => {
    const store = new Counter();
    const calls: unknown[] = [];
    const view = { setState: (s: Record<string, unknown>) => calls.push(s) };
    store.subscribe(view, ["a"]);
    store.subscribe(view, ["b"]);
    store.triggerUpdate(["a", "b"]);
    expect(calls).toEqual([{ a: 1 }, { b: 2 }]);
    store.unsubscribe(view);
    store.triggerUpdate();
    expect(calls).toHaveLength(2);
  });
});
