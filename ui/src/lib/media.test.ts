import { describe, expect, it } from "vitest";
import { describeFade, describeVideo, fadeOptions, previewPlace } from "./media";

describe("describeFade", () => {
  it.each([
    [0, "Cut"],
    [500, "0.5 s"],
    [1000, "1 s"],
    [1234, "1.2 s"],
    [1500, "1.5 s"],
    [10000, "10 s"],
  ])("%s ms reads %s", (ms, text) => expect(describeFade(ms)).toBe(text));

  it("offers a length set by hand exactly, in order", () => {
    expect(fadeOptions(1500)).toEqual([0, 500, 1000, 1500, 2000, 3000, 5000, 10000]);
    expect(fadeOptions(2000)).toEqual([0, 500, 1000, 2000, 3000, 5000, 10000]);
  });
});

describe("describeVideo", () => {
  it.each([
    [{ width: 1080, height: 1080, fps: 30 }, "1080×1080 · 30 fps"],
    [{ width: null, height: null, fps: 29.97003 }, "29.97 fps"],
    [{ width: 1920, height: null, fps: null }, "size unknown"],
    [{ width: null, height: null, fps: null }, "size unknown"],
    [{ width: 720, height: 720, fps: null }, "720×720"],
  ])("%j reads %s", (video, text) => expect(describeVideo(video)).toBe(text));
});

describe("previewPlace", () => {
  it("opens under the icon when it fits", () => {
    expect(previewPlace({ top: 100, bottom: 116, right: 900 }, 1280, 800)).toEqual({ top: 122, left: 580 });
  });
  it("opens above an icon near the bottom, never less than 8 pixels from the top", () => {
    expect(previewPlace({ top: 700, bottom: 716, right: 900 }, 1280, 800)).toEqual({ top: 234, left: 580 });
    expect(previewPlace({ top: 300, bottom: 316, right: 900 }, 1280, 500)).toEqual({ top: 8, left: 580 });
  });
  it("stays 8 pixels inside the window's sides", () => {
    expect(previewPlace({ top: 0, bottom: 10, right: 100 }, 1280, 800).left).toBe(8);
    expect(previewPlace({ top: 0, bottom: 10, right: 1280 }, 1280, 800).left).toBe(952);
  });
});
