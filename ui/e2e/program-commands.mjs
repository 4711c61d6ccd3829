// The program's own list of the commands it serves, as `teska --list-commands` prints it from its
// dispatcher's table: what the browser journeys' fake shell may answer and what the page's command
// map is checked against. Taken from TESKA_COMMAND_LIST (a file holding that output), else from
// the program at TESKA_PROGRAM, else from the release build beside this folder.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export function programListText() {
  const file = process.env.TESKA_COMMAND_LIST;
  if (file) return fs.readFileSync(file, "utf8");
  const program = process.env.TESKA_PROGRAM || path.resolve(here, "../../build/release/apps/desktop/teska");
  if (!fs.existsSync(program)) {
    throw new Error(
      `the program's command list is needed and ${program} does not exist: build the teska target, or set TESKA_PROGRAM to the program or TESKA_COMMAND_LIST to its --list-commands output`,
    );
  }
  return execFileSync(program, ["--list-commands"], { encoding: "utf8" });
}

/** The names of the commands the program serves. */
export function programCommandNames() {
  return JSON.parse(programListText()).commands.map((c) => c.name);
}

/** The commands the fake shell has scripted answers for, read from the script itself. */
export function fakeShellScripted() {
  const source = fs.readFileSync(path.join(here, "fake-shell.js"), "utf8");
  const window = { __FAKE_INIT__: { registered: [] } };
  vm.runInNewContext(source, { window, setTimeout, Date, JSON, Math, Object, Array, Set, Map, Promise, performance });
  return [...window.__fake.scripted];
}
