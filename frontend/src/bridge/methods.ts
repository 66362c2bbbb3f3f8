import table from "./methods.json";
import { fnv1a32 } from "./fnv";

export interface MethodInfo {
  /** "<Type>.<Method>", the name the page uses. */
  name: string;
  /** The text hashed into the identifier: "<package path>.<Type>.<Method>". */
  qualifiedName: string;
  id: number;
  args: number;
}

export const PACKAGE_PATH: string = table.packagePath;
export const SETTINGS_CHANGED_EVENT = "SettingsChangedEvent";

export const METHODS: readonly MethodInfo[] = table.methods.map((m) => {
  const qualifiedName = `${table.packagePath}.${m.name}`;
  return { name: m.name, qualifiedName, id: fnv1a32(qualifiedName), args: m.args };
});

const byName = new Map(METHODS.map((m) => [m.name, m]));
const byId = new Map(METHODS.map((m) => [m.id, m]));

export function methodByName(name: string): MethodInfo | undefined {
  return byName.get(name);
}

export function methodById(id: number): MethodInfo | undefined {
  return byId.get(id);
}
