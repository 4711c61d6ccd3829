import { describe, expect, it } from "vitest";
import { barMoves, cuesOfLine, isJump, setTimeLeft } from "./show";

describe("the cues of a line", () => {
  it.each([
    ["capo 2", "count in", ["capo 2", "count in"]],
    ["  same  ", "same", ["same"]],
    ["   ", "", []],
    ["", " song note ", ["song note"]],
  ])("line %j and song %j give %j", (line, song, chips) => {
    expect(cuesOfLine({ notes: line }, { notes: song })).toEqual(chips);
  });
  it("a line whose song is gone has its own note only", () => {
    expect(cuesOfLine({ notes: "skip the solo" }, undefined)).toEqual(["skip the solo"]);
  });
});

describe("the set time left", () => {
  const lines = (...d: Array<number | null>) => d.map((durationSeconds) => ({ durationSeconds }));
  it.each([
    [lines(200, 180, 240), 0, 620],
    [lines(200, 180, 240), 2, 240],
    [lines(null, 180, 240), 1, 420],
    [lines(200, null, 240), 0, null],
    [lines(200, 180, 240), null, null],
    [lines(200, 180, 240), 3, null],
  ])("%j from %s is %s", (entries, index, left) => {
    expect(setTimeLeft(entries, index)).toBe(left);
  });
});

describe("drawing the time bar", () => {
  it.each([
    [0.5, 0.5007, 1280, 1, false],
    [0.5, 0.5008, 1280, 1, true],
    [0.5, 0.5003, 1280, 2, false],
    [0.5, 0.5004, 1280, 2, true],
    [0.5, 0.5002, 0, 1, true],
    [0.5, 0.5, 0, 1, false],
  ])("from %s to %s on %s px at %sx: drawn %s", (from, to, width, dpr, drawn) => {
    expect(barMoves(from, to, width, dpr)).toBe(drawn);
  });
  it.each([
    [0.5, 0.504, false],
    [0.5, 0.506, true],
    [0.9, 0, true],
  ])("from %s to %s is a jump: %s", (from, to, jump) => {
    expect(isJump(from, to)).toBe(jump);
  });
});
