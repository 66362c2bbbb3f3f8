/**
 * The page's logger. Each level writes through the console method of its
 * name, looked up at the call, so the lines keep their text and type: the
 * benches and end-to-end tests wait for some of them word for word, and the
 * unit tests spy on the console.
 */
export type LogLevel = "debug" | "info" | "warn" | "error";

const RANK: Record<LogLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 };
const METHOD = { debug: "debug", info: "log", warn: "warn", error: "error" } as const;

let threshold: LogLevel = "debug";

/** Lines below this level are dropped; every level is written until it is set. */
export function setLogLevel(level: LogLevel): void {
  threshold = level;
}

function write(level: LogLevel, args: unknown[]): void {
  if (RANK[level] < RANK[threshold]) return;
  console[METHOD[level]](...args);
}

export const log = {
  debug: (...args: unknown[]): void => write("debug", args),
  info: (...args: unknown[]): void => write("info", args),
  warn: (...args: unknown[]): void => write("warn", args),
  error: (...args: unknown[]): void => write("error", args),
};
