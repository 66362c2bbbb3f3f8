import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { METHODS } from "../src/bridge/methods";

// Writes the checked-in vector file of method identifiers after a change of
// methods.json; both the page's and the back end's tests compare against it.
const path = fileURLToPath(new URL("../src/bridge/method-ids.json", import.meta.url));
const vectors = METHODS.map((m) => ({ name: m.qualifiedName, id: m.id, hex: `0x${m.id.toString(16).padStart(8, "0")}` }));
writeFileSync(path, JSON.stringify(vectors, null, 2) + "\n");
console.log(`wrote ${vectors.length} method identifiers to ${path}`);
