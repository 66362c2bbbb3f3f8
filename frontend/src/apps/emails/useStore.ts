import { useEffect, useReducer, useRef } from "react";
import type { Store } from "../../stores/store";

/**
 * Follows some props of a store picked at render time (a column's own
 * stores), re-rendering the view only when one of them changes.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function useStoreProps<P extends object>(store: Store<P>, names: readonly (keyof P & string)[]): P {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const key = names.join(",");
  // The values this render showed: a change made between the render and the
  // subscription (a column's layout effect asks for its first page, which
  // marks its header loading) would otherwise never reach the view.
  const rendered = useRef<Record<string, unknown>>({});
  rendered.current = store.pick(names);
  useEffect(() => {
    const follower = { setState: () => bump() };
    store.subscribe(follower, names);
    const now = store.pick(names);
    if (names.some((n) => now[n] !== rendered.current[n])) bump();
    return () => store.unsubscribe(follower);
    // names is read through its joined key
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, key]);
  return store.props;
}
