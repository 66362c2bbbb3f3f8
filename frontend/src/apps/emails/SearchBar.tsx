import { useEffect, useRef, useState } from "react";
import { emailStoreSwitcher, keyboard, searchStore } from "../../stores";
import { SearchBarController } from "./searchBar";

/** The search input above the columns: open (53 px) while searching, collapsed otherwise. */
export function SearchBar({ isSearching }: { isSearching: boolean }) {
  const input = useRef<HTMLInputElement>(null);
  const [controller] = useState(
    () =>
      new SearchBarController({
        searchStore,
        switcher: emailStoreSwitcher,
        keyboard,
        focus: () => input.current?.focus(),
        blur: () => input.current?.blur(),
      }),
  );
  useEffect(() => {
    controller.start();
    return () => controller.stop();
  }, [controller]);
  // The controller asks for focus as searching starts, while the input is
  // still disabled; once it is enabled, focus it again.
  useEffect(() => {
    if (isSearching) input.current?.focus();
  }, [isSearching]);

  return (
    <div className={`search-bar${isSearching ? " open" : ""}`}>
      <input
        ref={input}
        type="text"
        placeholder="Search..."
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        spellCheck={false}
        disabled={!isSearching}
        onChange={(e) => controller.setText(e.target.value)}
      />
    </div>
  );
}
