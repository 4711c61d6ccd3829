// The page's commands against the real program's, as `teska --list-commands` prints them from the
// dispatcher's own table. Run by `npm run test:commands` (and by CTest as ui.commands), since it
// needs the built program.
import { describe, expect, it } from "vitest";
import { fakeShellScripted, programListText } from "../../e2e/program-commands.mjs";
import { pageCommands } from "./ipc";
import { NOT_YET_SERVED } from "./not-yet-served";
import { readProgramList, surfaceProblems, unservedAnswers } from "./surface";

const program = readProgramList(programListText());

describe("the page and the program agree on every command between them", () => {
  it("every command the page calls is served under its name with its argument keys, or listed as not yet served", () => {
    expect(surfaceProblems(pageCommands(), program, NOT_YET_SERVED)).toEqual([]);
  });

  it("the check names a command the page misnames and an argument it misnames", () => {
    const page = pageCommands();
    const { engine_snapshot, ...rest } = page;
    const misnamed = { ...rest, engine_snapshots: engine_snapshot };
    expect(surfaceProblems(misnamed, program, NOT_YET_SERVED)).toEqual([
      "the page calls engine_snapshots, which the program does not serve",
    ]);
    const misnamedKey = { ...page, transport_seek: ["positon"] };
    expect(surfaceProblems(misnamedKey, program, NOT_YET_SERVED)).toEqual([
      "transport_seek: the page sends positon but the program reads position; never read: positon; never sent: position",
    ]);
  });

  it("the journeys' fake shell scripts only commands the program serves", () => {
    const scripted: string[] = fakeShellScripted();
    expect(scripted.length).toBeGreaterThan(0);
    expect(unservedAnswers(scripted, program)).toEqual([]);
  });
});
