import { describe, expect, it } from "vitest";
import { outputChoices, pairLabel } from "./outputs";

describe("outputChoices", () => {
  it.each([
    [0, []],
    [-1, []],
    [1, [[[1], "Output 1 (mono)"]]],
    [2, [[[1, 2], "Outputs 1–2"]]],
    [
      4,
      [
        [[1, 2], "Outputs 1–2"],
        [[2, 3], "Outputs 2–3"],
        [[3, 4], "Outputs 3–4"],
      ],
    ],
  ])("an interface with %s outputs offers %j", (available, expected) => {
    expect(outputChoices(available).map((c) => [c.channels, c.label])).toEqual(expected);
  });

  it("offers 19 pairs on a twenty-output interface, the last 19–20", () => {
    const choices = outputChoices(20);
    expect(choices).toHaveLength(19);
    expect(choices.at(-1)!.label).toBe(pairLabel(19));
    expect(pairLabel(19)).toBe("Outputs 19–20");
  });
});
