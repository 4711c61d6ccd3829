// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { answersToArrows, answersToSpace, isTextEntry, seekTarget } from "./keys";

const R = 48000;
const STEP = 5 * R;

describe("seekTarget", () => {
  it.each<["forward" | "backward", number, number, number | null]>([
    ["forward", 0, 200 * R, STEP],
    ["forward", 198 * R, 200 * R, 200 * R],
    ["forward", 200 * R, 200 * R, null],
    ["backward", 3 * R, 200 * R, 0],
    ["backward", 0, 200 * R, null],
    ["backward", 10 * R, 200 * R, 5 * R],
    // A length still 0: a step on, never a jump to the top of the song.
    ["forward", 2 * R, 0, 2 * R + STEP],
    ["forward", 0, 0, STEP],
    ["backward", 2 * R, 0, 0],
  ])("%s from %s with length %s aims at %s", (direction, from, duration, target) => {
    expect(seekTarget(direction, from, STEP, duration)).toBe(target);
  });
});

describe("the target classes", () => {
  const make = (html: string) => {
    const host = document.createElement("div");
    host.innerHTML = html;
    document.body.append(host);
    return host.firstElementChild!;
  };
  it.each([
    ['<input type="text">', true, true, true],
    ['<input type="range">', true, true, true],
    ["<textarea></textarea>", true, true, true],
    ['<div contenteditable="true">x</div>', true, true, true],
    ["<button>x</button>", false, true, false],
    ['<div role="button">x</div>', false, true, false],
    ['<div role="slider">x</div>', false, false, true],
    ["<select><option>a</option></select>", false, false, true],
    ["<div>x</div>", false, false, false],
  ])("%s: text entry %s, own Space %s, own arrows %s", (html, text, space, arrows) => {
    const el = make(html);
    expect([isTextEntry(el), answersToSpace(el), answersToArrows(el)]).toEqual([text, space, arrows]);
  });
  it("anything that is not an element fails all three", () => {
    for (const t of [null, document, window]) {
      expect([isTextEntry(t), answersToSpace(t), answersToArrows(t)]).toEqual([false, false, false]);
    }
  });
});
