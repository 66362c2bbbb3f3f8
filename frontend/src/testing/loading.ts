import { vi } from "vitest";
import { EmailsAppController } from "../apps/emails/controller";
import { methodById } from "../bridge/methods";
import type { MockBackend } from "../mock/backend";
import { Settings } from "../models/types";
import { ColumnStores } from "../stores/columns";
import { FilterStore } from "../stores/filter";
import { MainEmailStore } from "../stores/mainEmails";
import { RequestStore } from "../stores/request";
import { EmailStoreSwitcher, SearchEmailStore, SearchStore } from "../stores/search";
import { SettingsStore } from "../stores/settings";
import { SystemStore } from "../stores/system";
import { KeyboardController } from "../stores/keyboard";

/** The main window's stores and controller over the mock back end's settings, made anew for a test. */
export function makeLoadingKit(backend: MockBackend, settings: Record<string, unknown> = backend.settings) {
  const settingsStore = new SettingsStore(window);
  settingsStore.setSettings(Settings.createFrom(settings));
  const requests = new RequestStore();
  const columns = new ColumnStores();
  const deps = { settings: settingsStore, requests, columns };
  const main = new MainEmailStore(deps);
  const search = new SearchEmailStore(deps);
  const switcher = new EmailStoreSwitcher(main, search, settingsStore);
  const searchStore = new SearchStore(switcher);
  const keyboard = new KeyboardController();
  const system = new SystemStore();
  const filter = new FilterStore(settingsStore);
  const trackEvent = vi.fn();
  const controller = new EmailsAppController({ settings: settingsStore, system, main, columns, filter, keyboard, trackEvent });
  return { settings: settingsStore, requests, columns, main, search, switcher, searchStore, keyboard, system, filter, trackEvent, controller };
}

export type LoadingKit = ReturnType<typeof makeLoadingKit>;

export interface HeldCall {
  method: string;
  args: unknown[];
  /** Lets the call reach the back end (which answers it, or fails it as told). */
  release(): void;
}

/**
 * Holds every call of the named methods before the back end sees it, in the
 * order made, until the test releases it. Released calls are logged by the
 * back end (callsOf) only then.
 */
export function holdCalls(backend: MockBackend, methods: readonly string[]): HeldCall[] {
  const held: HeldCall[] = [];
  const names = new Set(methods);
  const dispatch = backend.dispatch.bind(backend);
  backend.dispatch = async (id, args) => {
    const method = methodById(id)?.name ?? "";
    if (names.has(method)) await new Promise<void>((release) => held.push({ method, args, release }));
    return dispatch(id, args);
  };
  return held;
}

/** Releases the held calls that match, in order, and returns how many there were. */
export function releaseWhere(held: HeldCall[], match: (call: HeldCall) => boolean): number {
  const chosen = held.filter(match);
  for (const call of chosen) {
    held.splice(held.indexOf(call), 1);
    call.release();
  }
  return chosen.length;
}

/** "<method> <account>/<folder>" of each logged folder call, in order. */
export function folderCalls(backend: MockBackend, ...methods: string[]): string[] {
  return backend.calls
    .filter((c) => methods.includes(c.method))
    .map((c) => `${c.method.replace("EmailsService.", "")} ${String(c.args[0])}/${String(c.args[1])}`);
}
