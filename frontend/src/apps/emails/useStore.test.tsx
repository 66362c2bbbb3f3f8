import { act, useLayoutEffect } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { Store } from "../../stores/store";
import { useStoreProps } from "./useStore";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("a change made between a view's render and its subscription reaches the view", () => {
  // A column marks its header loading from its layout effect, which runs
  // before the header's subscription (a passive effect).
  const meta = new Store({ isLoading: false, other: 0 });
  const Header = () => <b>{useStoreProps(meta, ["isLoading"]).isLoading ? "loading" : "idle"}</b>;
  const Column = () => {
    useLayoutEffect(() => {
      meta.props.isLoading = true;
      meta.triggerUpdate(["isLoading"]);
    }, []);
    return <Header />;
  };
  const container = document.createElement("div");
  const root = createRoot(container);
  act(() => root.render(<Column />));
  expect(container.textContent).toBe("loading");

  act(() => {
    meta.props.isLoading = false;
    meta.triggerUpdate(["isLoading"]);
  });
  expect(container.textContent).toBe("idle");
  act(() => root.unmount());
});
