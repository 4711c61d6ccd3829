import { describe, expect, it } from "vitest";
import { readProgramList, surfaceProblems, unservedAnswers, type ProgramCommand } from "./surface";

const program: ProgramCommand[] = [
  { name: "engine_snapshot", mode: "sync", args: [] },
  { name: "song_update", mode: "sync", args: ["id", "name", "artist", "notes"] },
  { name: "setlist_import", mode: "async", args: [] },
];
const page = { engine_snapshot: [], song_update: ["id", "name", "artist", "notes"], devices: [] };
const notYet = { devices: "Bluetooth devices" };

describe("the page's commands against the program's", () => {
  it("agree when every call is served with its keys, whatever their order, and the rest are listed as not yet served", () => {
    expect(surfaceProblems({ ...page, song_update: ["notes", "artist", "name", "id"] }, program, notYet)).toEqual([]);
  });

  it.each<[string, Record<string, readonly string[]>, Record<string, string>, string[]]>([
    ["a misnamed command", { ...page, engine_snapshots: [] }, notYet, ["the page calls engine_snapshots, which the program does not serve"]],
    [
      "a misnamed argument",
      { ...page, song_update: ["id", "name", "artist", "note"] },
      notYet,
      ["song_update: the page sends artist, id, name, note but the program reads artist, id, name, notes; never read: note; never sent: notes"],
    ],
    ["a missing argument", { ...page, song_update: ["id", "name", "artist"] }, notYet, [
      "song_update: the page sends artist, id, name but the program reads artist, id, name, notes; never sent: notes",
    ]],
    [
      "a command listed as not yet served that the program serves now",
      { ...page, setlist_import: [] },
      { ...notYet, setlist_import: "set archives" },
      ["setlist_import is served by the program now: take it off the list of commands not yet served"],
    ],
    ["a listed command the page no longer calls", page, { ...notYet, video_report: "stage video" }, [
      "video_report is listed as not yet served, but the page does not call it",
    ]],
    ["a name that only looks like an own entry", { ...page, toString: [] }, notYet, ["the page calls toString, which the program does not serve"]],
  ])("name the fault: %s", (_case, pageSide, listed, expected) => {
    expect(surfaceProblems(pageSide, program, listed)).toEqual(expected);
  });

  it("a test shell may script only served commands", () => {
    expect(unservedAnswers(["engine_snapshot", "devices"], program)).toEqual(["devices"]);
  });

  it("reads the program's list and refuses anything else", () => {
    const text = '{"commands":[{"name":"set_mode","mode":"sync","args":["mode"]}]}\n';
    expect(readProgramList(text)).toEqual([{ name: "set_mode", mode: "sync", args: ["mode"] }]);
    expect(() => readProgramList("[]")).toThrow(/no "commands" array/);
    expect(() => readProgramList('{"commands":[{"name":"x","mode":"later","args":[]}]}')).toThrow(/malformed entry at 0/);
  });
});
