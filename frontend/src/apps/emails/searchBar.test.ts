import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { makeLoadingKit, type LoadingKit } from "../../testing/loading";
import { connectMock } from "../../testing/page";
import { SEARCH_DEBOUNCE_MS, SearchBarController } from "./searchBar";

let kit: LoadingKit;
let bar: SearchBarController;
let search: MockInstance<(text: string) => Promise<void>>;
const focus = vi.fn();
const blur = vi.fn();
beforeEach(() => {
  vi.useFakeTimers();
  kit = makeLoadingKit(connectMock());
  kit.keyboard.enable();
  search = vi.spyOn(kit.switcher, "search").mockResolvedValue();
  bar = new SearchBarController({ searchStore: kit.searchStore, switcher: kit.switcher, keyboard: kit.keyboard, focus, blur });
  bar.start();
});
afterEach(() => {
  bar.stop();
  vi.useRealTimers();
});

describe("search bar", () => {
  it("switches the keys off and focuses while searching, and back when the search closes", () => {
    kit.searchStore.open();
    expect([kit.keyboard.disabled, focus.mock.calls.length]).toEqual([true, 1]);
    kit.searchStore.close();
    expect([kit.keyboard.disabled, blur.mock.calls.length]).toEqual([false, 1]);
  });

  it("searches 500 ms after the last change, with the latest text, and never for an empty one", () => {
    kit.searchStore.open();
    bar.setText("Lu");
    vi.advanceTimersByTime(300);
    bar.setText("Lunch");
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS - 1);
    expect(search).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(search.mock.calls).toEqual([["Lunch"]]);

    bar.setText("x");
    bar.setText("");
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    expect([bar.text, search.mock.calls.length]).toEqual([null, 1]);
  });

  it("drops a pending search when the search closes", () => {
    kit.searchStore.open();
    bar.setText("Invoice");
    kit.searchStore.close();
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    expect(search).not.toHaveBeenCalled();
    // Opening again searches the text still in the bar.
    kit.searchStore.open();
    vi.advanceTimersByTime(SEARCH_DEBOUNCE_MS);
    expect(search.mock.calls).toEqual([["Invoice"]]);
  });
});
