import fs from "node:fs";
import { describe, expect, it } from "vitest";
import { advertisedName, formatDate, formatFrames, formatSeconds, headPosition, progressRatio, failureText, plural, trimWhiteSpace } from "./utils";

const R = 48000;

describe("formatFrames", () => {
  it.each([
    [R * 60 - 1, R, "0:59"],
    [R * 60, R, "1:00"],
    [R * 3600, R, "1:00:00"],
    [R * 3600 + R * 61 + R - 1, R, "1:01:01"],
    [R * 9.99, R, "0:09"],
    [R * 600, R, "10:00"],
    [123456, 0, "0:00"],
    [123456, -1, "0:00"],
    [-1, R, "0:00"],
    [Number.NaN, R, "0:00"],
    [Number.POSITIVE_INFINITY, R, "0:00"],
  ])("%s frames at %s Hz reads %s", (frames, rate, text) => {
    expect(formatFrames(frames, rate)).toBe(text);
  });
});

describe("formatSeconds", () => {
  it.each([
    [59.5, "1:00"],
    [59.49, "0:59"],
    [3599.4, "59:59"],
    [3599.5, "1:00:00"],
    [0, "0:00"],
    [-3, "0:00"],
    [Number.NaN, "0:00"],
    [232.5, "3:53"],
  ])("%s seconds reads %s", (seconds, text) => {
    expect(formatSeconds(seconds)).toBe(text);
  });
});

describe("formatDate", () => {
  it.each([
    [0, "unknown"],
    [-5, "unknown"],
    [Number.NaN, "unknown"],
    // Past the largest time a date holds: never "Invalid Date".
    [8.64e15 + 1, "unknown"],
    [Number.MAX_SAFE_INTEGER, "unknown"],
    [new Date(2024, 2, 10, 12).getTime(), "Mar 10, 2024"],
    [new Date(1999, 11, 31, 23, 59).getTime(), "Dec 31, 1999"],
  ])("%s reads %s", (ms, text) => {
    expect(formatDate(ms)).toBe(text);
  });
});

describe("progressRatio", () => {
  it.each([
    [50, 100, 0.5],
    [150, 100, 1],
    [-10, 100, 0],
    [10, 0, 0],
    [10, -5, 0],
  ])("%s of %s is %s", (p, d, r) => {
    expect(progressRatio(p, d)).toBe(r);
  });
});

describe("headPosition", () => {
  it.each([
    ["on a half second", 60 * R, R, 0, 60 * R],
    ["within a half second: its start", 60 * R + R / 2 - 1, R, 0, 60 * R],
    ["the next half second", 60 * R + R / 2, R, 0, 60.5 * R],
    ["the end reached, within its last half second", 100 * R - 7, R, 100 * R - 7, 100 * R - 7],
    ["short of the end: the half second", 100 * R - R, R, 100 * R - 7, 99 * R],
    ["no rate yet: as it is", 12345, 0, 0, 12345],
  ])("%s", (_name, position, rate, duration, drawn) => {
    expect(headPosition(position, rate, duration)).toBe(drawn);
  });
});

describe("failureText and plural", () => {
  it("takes an error's message, else the rejected value as text", () => {
    expect(failureText(new Error("that setlist is not in this show"))).toBe("that setlist is not in this show");
    expect(failureText("no project is open")).toBe("no project is open");
    expect(failureText(42)).toBe("42");
  });
  it("adds an s unless the count is exactly 1", () => {
    expect([plural(0, "song"), plural(1, "song"), plural(2, "song")]).toEqual(["0 songs", "1 song", "2 songs"]);
  });
});

describe("advertisedName", () => {
  it.each<[string, string]>([
    ["MASK-5EBD14", "MASK-5EBD14"],
    ["MA\u0000SK\u0007\u001b\u009f", "MASK"],
    ["\u202eMASK\u2066", "MASK"],
    ["<b>שיר</b>", "<b>שיר</b>"],
    ["x".repeat(40), "x".repeat(40)],
    ["x".repeat(41), `${"x".repeat(39)}…`],
    [`${"🎸".repeat(41)}`, `${"🎸".repeat(39)}…`],
  ])("%j is drawn as %j", (name, shown) => expect(advertisedName(name)).toBe(shown));
});

/** The table of white space the core is tested against too. */
const whiteSpaceTable = (): Array<{ codePoint: string; name: string; whiteSpace: boolean }> =>
  JSON.parse(fs.readFileSync(new URL("../../../tests/reference/white_space.json", import.meta.url), "utf8")).characters;

describe("trimWhiteSpace", () => {
  it("takes the core's table of white space, not the browser's trim()", () => {
    const rows = whiteSpaceTable();
    expect(rows.length).toBeGreaterThan(30);
    for (const { codePoint, name, whiteSpace } of rows) {
      const c = String.fromCodePoint(parseInt(codePoint.slice(2), 16));
      expect(trimWhiteSpace(c) === "", `${codePoint} ${name}`).toBe(whiteSpace);
      expect(trimWhiteSpace(`${c}a${c}`), `${codePoint} ${name}`).toBe(whiteSpace ? "a" : `${c}a${c}`);
      expect(trimWhiteSpace(`a${c}b`), `${codePoint} ${name}: inside, it stays`).toBe(`a${c}b`);
    }
  });
});
