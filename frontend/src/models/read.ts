// Readers for records that crossed the bridge: a missing key (or one of the
// wrong kind) takes the default, a null list reads as empty, a null map as
// empty and a nullable record stays null.

export type Source = unknown;

/** The object behind a parsed value or a JSON text; anything else reads as {}. */
export function fields(source: Source): Record<string, unknown> {
  const value = typeof source === "string" ? (JSON.parse(source) as unknown) : source;
  return isRecord(value) ? value : {};
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function num(value: unknown): number {
  return typeof value === "number" ? value : 0;
}

export function bool(value: unknown): boolean {
  return typeof value === "boolean" ? value : false;
}

export function list<T>(value: unknown, item: (v: unknown) => T): T[] {
  return Array.isArray(value) ? value.map(item) : [];
}

export function map<T>(value: unknown, item: (v: unknown) => T): Record<string, T> {
  if (!isRecord(value)) return {};
  const out: Record<string, T> = {};
  for (const [k, v] of Object.entries(value)) out[k] = item(v);
  return out;
}

export function nullable<T>(value: unknown, make: (v: unknown) => T): T | null {
  return value === null || value === undefined ? null : make(value);
}

/** Copies a text key only when it is there: such keys have no default. */
export function optionalText(target: Record<string, unknown>, key: string, value: unknown): void {
  if (typeof value === "string") target[key] = value;
}
