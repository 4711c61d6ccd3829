import { describe, expect, it } from "vitest";
import { LEAVE, cuesByDevice, formatCueTime, movePlan, pairSignal, parseCueTime } from "./cues";
import { songView } from "./sample";
import type { DeviceView, SignalView, SongView, TimelineCueView } from "../types/contracts";

describe("cue times", () => {
  it.each<[number | null, string]>([
    [null, "—"],
    [0, "0:00.0"],
    [5, "0:05.0"],
    [42.5, "0:42.5"],
    [59.94, "0:59.9"],
    [59.96, "1:00.0"],
    [62, "1:02.0"],
    [3600, "60:00.0"],
  ])("%j seconds read %s", (seconds, text) => expect(formatCueTime(seconds)).toBe(text));

  it.each<[string, number | null]>([
    ["0:42.5", 42.5],
    ["42.5", 42.5],
    [" 1:02 ", 62],
    ["75", 75],
    ["42.", 42],
    ["0:59.99", 59.99],
    ["1:75", null],
    ["1:60", null],
    [".5", null],
    ["-1", null],
    ["1:02:03", null],
    ["", null],
    ["1,5", null],
    ["٤٢", null],
    [`${"9".repeat(400)}`, null],
  ])("%j is %j seconds", (text, seconds) => expect(parseCueTime(text)).toBe(seconds));
});

const cue = (id: string, deviceId: string, signalId: string, seconds: number | null): TimelineCueView => ({
  id,
  position: Math.round((seconds ?? 0) * 48000),
  seconds,
  deviceId,
  signalId,
});
const song = (name: string, cues: TimelineCueView[]): SongView =>
  songView({ id: name, name, artist: "", folder: name, audio: {}, missingRoles: [], durationSeconds: 200, cues });
const sig = (id: string, name: string): SignalView => ({
  id,
  name,
  byteCount: 1,
  characteristic: "0000fa02-0000-1000-8000-00805f9b34fb",
  write: "withoutResponse",
  expect: null,
  leadMs: null,
  measuredLeadMs: null,
});
const dev = (id: string, signals: SignalView[]): DeviceView => ({ id, name: id, link: "connected", error: null, lastSent: null, signals, characteristics: [] });

describe("cues gathered by device", () => {
  it("counts cues, songs and each signal's first use, in the order met", () => {
    const groups = cuesByDevice([
      song("Opener", [cue("c1", "mask", "chorus", 10), cue("c2", "mask", "intro", 20), cue("c3", "fog", "puff", null)]),
      song("Ballad", [cue("c4", "mask", "chorus", 5)]),
    ]);
    expect([...groups.keys()]).toEqual(["mask", "fog"]);
    expect(groups.get("mask")).toEqual({
      deviceId: "mask",
      cues: 3,
      songs: 2,
      signals: [
        { id: "chorus", cues: 2, firstSong: "Opener", firstSeconds: 10 },
        { id: "intro", cues: 1, firstSong: "Opener", firstSeconds: 20 },
      ],
    });
    expect(groups.get("fog")!.signals[0].firstSeconds).toBeNull();
  });
});

describe("pairing a device's signals with another's", () => {
  const from = dev("mask", [sig("chorus", "Chorus"), sig("intro", "Intro")]);
  const group = cuesByDevice([song("Opener", [cue("c1", "mask", "chorus", 1), cue("c2", "mask", "chorus", 2), cue("c3", "mask", "intro", 3)])]).get("mask")!;

  it("by name, trimmed and in any case; an unmatched signal is left, and only paired cues count", () => {
    const target = [sig("t-chorus", "chorus "), sig("t-verse", "Verse")];
    expect(movePlan(group, from, target, {})).toEqual({ signals: { chorus: "t-chorus" }, cues: 2 });
  });

  it("the first of two target signals of the same name", () => {
    expect(pairSignal("Chorus", undefined, [sig("a", "CHORUS"), sig("b", "chorus")])).toBe("a");
  });

  it("a pick wins, and leaving is a pick; a picked signal deleted meanwhile falls back to the name", () => {
    const target = [sig("t-chorus", "Chorus"), sig("t-verse", "Verse")];
    expect(pairSignal("Chorus", "t-verse", target)).toBe("t-verse");
    expect(pairSignal("Chorus", LEAVE, target)).toBeNull();
    expect(pairSignal("Chorus", "t-gone", target)).toBe("t-chorus");
  });

  it("a removed device's signals have no name: nothing pairs until picked", () => {
    expect(movePlan(group, null, [sig("t-chorus", "Chorus")], {})).toEqual({ signals: {}, cues: 0 });
    expect(movePlan(group, null, [sig("t-chorus", "Chorus")], { intro: "t-chorus" })).toEqual({ signals: { intro: "t-chorus" }, cues: 1 });
  });
});
