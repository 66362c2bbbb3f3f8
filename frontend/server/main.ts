import { fileURLToPath } from "node:url";
import { MockBackend } from "../src/mock/backend";
import { startServer } from "./server";

// Serves the built page with the mock back end for a look in a browser:
//   npm run build && npm run serve [-- --port 8123] [--debug]
const args = process.argv.slice(2);
const portAt = args.indexOf("--port");
const port = portAt >= 0 ? Number(args[portAt + 1]) : 0;
const backend = new MockBackend({ debug: args.includes("--debug") });
const server = await startServer({ root: fileURLToPath(new URL("../dist", import.meta.url)), backend, port });
for (const app of ["emails", "settings", "meta", "debug", "send"]) {
  console.log(server.pageUrl({ app, arch: "amd64", os: "linux" }));
}
