import { useEffect, useReducer } from "react";
import type { Store } from "../../stores/store";

/**
 * Follows some props of a store picked at render time (a column's own
 * stores), re-rendering the view only when one of them changes.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function useStoreProps<P extends object>(store: Store<P>, names: readonly (keyof P & string)[]): P {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const key = names.join(",");
  useEffect(() => {
    const follower = { setState: () => bump() };
    store.subscribe(follower, names);
    return () => store.unsubscribe(follower);
    // names is read through its joined key
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, key]);
  return store.props;
}
