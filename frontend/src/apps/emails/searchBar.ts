import { debounce } from "lodash-es";
import type { EmailStoreSwitcher, SearchStore } from "../../stores/search";
import type { Subscriber } from "../../stores/store";
import type { KeyboardController } from "../../stores/keyboard";

/** A search runs this long after the search bar's last update. */
export const SEARCH_DEBOUNCE_MS = 500;

export interface SearchBarDeps {
  searchStore: SearchStore;
  switcher: EmailStoreSwitcher;
  keyboard: KeyboardController;
  /** Focus and blur of the bar's input, when a view has one. */
  focus?: () => void;
  blur?: () => void;
}

/**
 * The search bar's behaviour without its view: the typed text, the search
 * 500 ms after the last update, and the keyboard controller switched off
 * while searching (keys then go to the input).
 */
export class SearchBarController implements Subscriber {
  /** The typed text; empty text counts as none. */
  text: string | null = null;
  private searching: boolean;
  private readonly search = debounce(() => {
    if (this.text) void this.deps.switcher.search(this.text);
  }, SEARCH_DEBOUNCE_MS);

  constructor(private readonly deps: SearchBarDeps) {
    this.searching = deps.searchStore.props.isSearching;
  }

  start(): void {
    this.deps.searchStore.subscribe(this, ["isSearching"]);
  }

  stop(): void {
    this.deps.searchStore.unsubscribe(this);
    this.search.cancel();
  }

  setText(value: string): void {
    this.text = value === "" ? null : value;
    this.update();
  }

  /** Follows searchStore: searching starts or stops. */
  setState(state: Record<string, unknown>): void {
    const searching = Boolean(state.isSearching);
    if (searching !== this.searching) {
      this.searching = searching;
      if (searching) {
        this.deps.keyboard.disable();
        this.deps.focus?.();
      } else {
        // A closed search has nothing to show its results in.
        this.search.cancel();
        this.deps.blur?.();
        this.deps.keyboard.enable();
      }
    }
    this.update();
  }

  /** Every update of the open bar (re)arms the search when there is a text. */
  private update(): void {
    if (this.searching && this.text) this.search();
  }
}
