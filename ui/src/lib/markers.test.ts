import { describe, expect, it } from "vitest";
import { currentSectionIndex, formatTenths, headAt, parseTime, placeSections, sectionsOf } from "./markers";
import type { MarkerView } from "../types/contracts";

const R = 48000;
const m = (id: string, seconds: number, label = id): MarkerView => ({ id, position: Math.round(seconds * R), kind: "verse", label });
const round2 = (x: number) => Math.round(x * 100) / 100;

describe("sectionsOf", () => {
  it.each([
    ["no markers: one part, the whole song", [], 240 * R, [[null, 0, 240 * R]]],
    ["a first marker at frame 0: no stretch before it", [m("a", 0), m("b", 60)], 240 * R, [["a", 0, 60 * R], ["b", 60 * R, 240 * R]]],
    ["a first marker later: the stretch before it leads", [m("a", 10)], 240 * R, [[null, 0, 10 * R], ["a", 10 * R, 240 * R]]],
    ["markers at or past a known end are dropped", [m("a", 10), m("b", 240), m("c", 300)], 240 * R, [[null, 0, 10 * R], ["a", 10 * R, 240 * R]]],
    ["with no length yet every marker is kept", [m("a", 10), m("b", 300)], 0, [[null, 0, 10 * R], ["a", 10 * R, 300 * R], ["b", 300 * R, 0]]],
  ])("%s", (_name, markers, duration, expected) => {
    const got = sectionsOf(markers as MarkerView[], duration as number).map((s) => [s.marker?.id ?? null, s.start, s.end]);
    expect(got).toEqual(expected);
  });
});

describe("currentSectionIndex and headAt", () => {
  const sections = sectionsOf([m("a", 10), m("b", 20)], 40 * R);
  it.each([
    [0, 0],
    [10 * R - 1, 0],
    [10 * R, 1],
    [39 * R, 2],
  ])("at frame %s the part is %s", (position, index) => {
    expect(currentSectionIndex(sections, position)).toBe(index);
  });

  it("draws the head through the same layout as the parts, at a zero-length part's left edge", () => {
    const placements = placeSections(sections, 40 * R);
    expect(headAt(sections, placements, 15 * R)).toBeCloseTo(placements[1].left + placements[1].width / 2);
    const zero = [{ marker: null, start: 0, end: 0 }];
    expect(headAt(zero, [{ left: 0, width: 100 }], 0)).toBe(0);
    expect(headAt([], [], 5)).toBe(0);
  });
});

describe("placeSections", () => {
  it("widens a part below the floor and scales the others by what is left", () => {
    const sections = sectionsOf([m("a", 0), m("b", 2.4), m("c", 120)], 240 * R);
    const placed = placeSections(sections, 240 * R);
    expect(placed.map((p) => round2(p.width))).toEqual([3, 48.01, 48.99]);
    expect(placed.map((p) => round2(p.left))).toEqual([0, 3, 51.01]);
  });

  it("gives equal shares while the length is not measured", () => {
    const sections = sectionsOf([m("a", 10), m("b", 20), m("c", 30)], 0);
    expect(placeSections(sections, 0).map((p) => p.width)).toEqual([25, 25, 25, 25]);
  });

  it("places nothing for no parts", () => {
    expect(placeSections([], 100)).toEqual([]);
  });
});

describe("parseTime", () => {
  it.each([
    ["1:23.4", 83.4],
    ["83.4", 83.4],
    ["90", 90],
    [" 0:05 ", 5],
    ["0:00", 0],
    ["1:75", null],
    ["1:60", null],
    ["-3", null],
    ["1:2:3", null],
    ["", null],
    ["1:", null],
    ["a", null],
  ])("%j gives %s seconds", (text, seconds) => {
    expect(parseTime(text, R)).toBe(seconds === null ? null : Math.round(seconds * R));
  });

  it("rounds to the nearest frame, a half upward, and needs a rate", () => {
    expect(parseTime("0.00001", 50000)).toBe(1);
    expect(parseTime("1", 0)).toBeNull();
  });
});

describe("formatTenths", () => {
  it.each([
    [0, R, "0:00.0"],
    [4_020_000, R, "1:23.8"],
    [59.96 * R, R, "1:00.0"],
    [600 * R, R, "10:00.0"],
    [5 * R, R, "0:05.0"],
    [5 * R, 0, "0:00.0"],
    [-1, R, "0:00.0"],
    [Number.NaN, R, "0:00.0"],
  ])("%s frames at %s read %s", (frames, rate, text) => {
    expect(formatTenths(frames, rate)).toBe(text);
  });

  it("reads back to the frame the time box would give", () => {
    expect(parseTime(formatTenths(4_003_200, R), R)).toBe(4_003_200);
  });
});
