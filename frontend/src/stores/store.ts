import { Component, createElement, type ComponentType } from "react";

/** A view that follows a store: the store sets its state (a React class component). */
export interface Subscriber {
  setState(state: Record<string, unknown>): void;
}

interface Subscription {
  view: Subscriber;
  names: readonly string[];
}

/** An observable object: views follow some of its prop names and re-render when those change. */
export class Store<P extends object> {
  props: P;
  private subscriptions: Subscription[] = [];

  constructor(props: P) {
    this.props = props;
  }

  propNames(): string[] {
    return Object.keys(this.props);
  }

  subscribe(view: Subscriber, names: readonly string[]): void {
    this.subscriptions.push({ view, names });
  }

  unsubscribe(view: Subscriber): void {
    this.subscriptions = this.subscriptions.filter((s) => s.view !== view);
  }

  /** Hands every follower of one of `names` (all props when absent) the current values it follows. */
  triggerUpdate(names?: readonly string[]): void {
    const changed = new Set(names ?? this.propNames());
    for (const { view, names: followed } of [...this.subscriptions]) {
      if (followed.some((n) => changed.has(n))) view.setState(this.pick(followed));
    }
  }

  pick(names: readonly string[]): Record<string, unknown> {
    const values = this.props as Record<string, unknown>;
    const out: Record<string, unknown> = {};
    for (const n of names) out[n] = values[n];
    return out;
  }
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type AnyStore = Store<any>;
export type StoreBinding = AnyStore | readonly [AnyStore, readonly string[]];

/**
 * Wraps a view so that it renders with the followed store values, its own
 * props over them. A bare store is followed whole (its prop names as they
 * are when the view is created); a pair follows the listed names only.
 */
export function connectStores(...bindings: StoreBinding[]) {
  return function <V extends object>(View: ComponentType<V>): ComponentType<Partial<V>> {
    class Connected extends Component<Partial<V>, Record<string, unknown>> {
      static displayName = `connectStores(${View.displayName ?? View.name ?? "View"})`;
      private readonly follows: Array<[AnyStore, readonly string[]]>;

      constructor(props: Partial<V>) {
        super(props);
        this.follows = bindings.map((b) => (b instanceof Store ? [b, b.propNames()] : [b[0], b[1]]));
        this.state = Object.assign({}, ...this.follows.map(([store, names]) => store.pick(names)));
      }

      componentDidMount(): void {
        for (const [store, names] of this.follows) store.subscribe(this, names);
      }

      componentWillUnmount(): void {
        for (const [store] of this.follows) store.unsubscribe(this);
      }

      render() {
        return createElement(View, { ...this.state, ...this.props } as V);
      }
    }
    return Connected;
  };
}
