import { describe, expect, it } from "vitest";
import { gapAt, moveIndexForGap } from "./reorder";

describe("gapAt", () => {
  const boxes = [0, 40, 80, 120].map((top) => ({ top, height: 40 }));
  it.each([
    [-10, 0],
    [20, 0],
    [21, 1],
    [59, 1],
    [61, 2],
    [150, 4],
    [1000, 4],
  ])("a pointer at %s falls in gap %s", (y, gap) => {
    expect(gapAt(y, boxes)).toBe(gap);
  });

  it("skips lines that are not drawn", () => {
    expect(gapAt(1000, [boxes[0], null, boxes[2]])).toBe(2);
  });
});

describe("moveIndexForGap, on a set of four lines", () => {
  it.each([
    [0, 4, 3],
    [3, 0, 0],
    [1, 1, null],
    [1, 2, null],
    [1, 3, 2],
    [2, 0, 0],
    [0, 1, null],
  ])("line %s dropped in gap %s moves to %s", (from, gap, to) => {
    expect(moveIndexForGap(from, gap)).toBe(to);
  });

  it("gives an index the core accepts for every gap", () => {
    for (let from = 0; from < 4; from++) {
      for (let gap = 0; gap <= 4; gap++) {
        const to = moveIndexForGap(from, gap);
        if (to !== null) expect(to >= 0 && to <= 3).toBe(true);
      }
    }
  });
});
