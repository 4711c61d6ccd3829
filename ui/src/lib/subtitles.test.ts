import { describe, expect, it } from "vitest";
import { draftToCues, formatTime, linesOf, parseTime, writtenText, type DraftLine } from "./subtitles";

describe("a subtitle time shown", () => {
  it.each([
    [null, ""],
    [62350, "1:02.35"],
    [0, "0:00.00"],
    [5000, "0:05.00"],
    [62 * 60000 + 3500, "62:03.50"],
    [59999, "1:00.00"],
    [1234, "0:01.23"],
    [1235, "0:01.24"],
  ])("%s ms shows as %j", (ms, text) => {
    expect(formatTime(ms)).toBe(text);
  });
});

describe("a subtitle time typed", () => {
  it.each([
    ["1:02.35", 62350],
    ["62.35", 62350],
    ["1:02:03.5", 3723500],
    ["1,5", 1500],
    ["  0:75 ", 75000],
    ["0.0005", 1],
    ["1.5:30", 120000],
    ["", null],
    ["   ", null],
    ["1:", null],
    ["-1", null],
    ["+1", null],
    ["1:2:3:4", null],
    ["1.", null],
    [".5", null],
    ["1,5,5", null],
    ["abc", null],
    ["9".repeat(400), null],
  ])("%j gives %s", (typed, ms) => {
    expect(parseTime(typed)).toBe(ms);
  });
});

describe("edited lines to the cues that are saved", () => {
  const line = (key: number, start: number | null, end: number | null, text: string): DraftLine => ({ key, start, end, text });

  it("ends a line at the next later start, an equal start not counting", () => {
    expect(draftToCues([line(1, 10000, null, "a"), line(2, 15000, null, "b"), line(3, 15000, null, "c")])).toEqual([
      { startMs: 10000, endMs: 15000, text: "a" },
      { startMs: 15000, endMs: 19000, text: "b" },
      { startMs: 15000, endMs: 19000, text: "c" },
    ]);
  });

  it("sorts by start, keeps the list order of equal starts, and keeps a line's own end", () => {
    expect(draftToCues([line(1, 5000, null, "late"), line(2, 1000, 2000, "early"), line(3, 1000, null, "same")])).toEqual([
      { startMs: 1000, endMs: 2000, text: "early" },
      { startMs: 1000, endMs: 5000, text: "same" },
      { startMs: 5000, endMs: 9000, text: "late" },
    ]);
  });

  it("leaves out untimed lines and lines of only spaces, and trims the words but not their line breaks", () => {
    expect(draftToCues([line(1, null, null, "untimed"), line(2, 3000, null, "   "), line(3, 4000, null, "  two\nlines ")])).toEqual([
      { startMs: 4000, endMs: 8000, text: "two\nlines" },
    ]);
  });

  it("passes an end that is not after its start through unchanged", () => {
    expect(draftToCues([line(1, 8000, 5000, "x")])).toEqual([{ startMs: 8000, endMs: 5000, text: "x" }]);
  });
});

describe("pasted lyrics to lines", () => {
  it("splits at every line break, trims, and drops the blank lines between verses", () => {
    expect(linesOf("  first line \r\n\r\n second line\n\n")).toEqual(["first line", "second line"]);
  });
});

describe("white space in the lines", () => {
  it("is the core's: a line of only U+0085 is none, a line of only U+FEFF is one", () => {
    const line = (key: number, start: number, text: string): DraftLine => ({ key, start, end: null, text });
    expect(draftToCues([line(1, 1000, "\u0085"), line(2, 2000, "\ufeff"), line(3, 3000, "\u00a0words\u3000")])).toEqual([
      { startMs: 2000, endMs: 3000, text: "\ufeff" },
      { startMs: 3000, endMs: 7000, text: "words" },
    ]);
  });

  // The same cases as the core's own test of what it saves and reads back.
  it.each([
    ["a\r\rb", "a\nb"],
    ["a\rb", "a\nb"],
    ["a\r\nb", "a\nb"],
    ["a\n\nb", "a\nb"],
    ["a\n \t \nb", "a\nb"],
    ["a\r\n\r\nb\r", "a\nb"],
    ["\r a \r", "a"],
    ["a\u0085b", "a\u0085b"],
    ["\u0085a\u0085", "a"],
    ["\ufeff", "\ufeff"],
    ["a\u2028b", "a\u2028b"],
  ])("%j is saved and read back as %j", (text, saved) => {
    expect(writtenText(text)).toBe(saved);
  });
});
