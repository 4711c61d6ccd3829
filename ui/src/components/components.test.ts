import { describe, expect, it } from "vitest";
import { cueMarks } from "./CueMarkers";
import { audioItem, bluetoothItem } from "./StatusBar";
import type { DeviceView, LinkView, TimelineCueView } from "../types/contracts";

const device = (id: string, name: string, link: LinkView, signals: string[] = []): DeviceView => ({
  id,
  name,
  link,
  error: null,
  lastSent: null,
  signals: signals.map((s) => ({
    id: s,
    name: `signal ${s}`,
    byteCount: 1,
    characteristic: "c",
    write: "withoutResponse",
    expect: null,
    leadMs: null,
    measuredLeadMs: null,
  })),
  characteristics: [],
});
const cue = (id: string, percent: number, deviceId = "d-1", signalId = "a"): TimelineCueView => ({
  id,
  position: percent * 1000,
  seconds: null,
  deviceId,
  signalId,
});

describe("cue marks on the time bar", () => {
  const devices = [device("d-1", "MASK", "connected", ["a"]), device("d-2", "HAT", "disconnected", ["b"])];
  it("labels a cue only with 10 points of room after the last label", () => {
    const marks = cueMarks([cue("1", 3), cue("2", 8), cue("3", 14)], devices, 100000);
    expect(marks.map((m) => [Math.round(m.place * 1e6) / 1e6, m.labelled])).toEqual([[3, true], [8, false], [14, true]]);
  });
  it("draws no cue of a removed device, names a removed signal, dims a device that is not connected", () => {
    const marks = cueMarks([cue("1", 5, "gone"), cue("2", 20, "d-1", "zz"), cue("3", 50, "d-2", "b")], devices, 100000);
    expect(marks.map((m) => [m.id, m.name, m.live, m.labelled])).toEqual([
      ["2", "missing signal", true, true],
      ["3", "signal b", false, true],
    ]);
  });
  it("draws nothing without a length, and holds a cue past the end to the end", () => {
    expect(cueMarks([cue("1", 5)], devices, 0)).toEqual([]);
    expect(cueMarks([cue("1", 150)], devices, 100000)[0].place).toBe(100);
  });
});

describe("the status bar", () => {
  it.each([
    [[], null],
    [[device("1", "MASK-1", "connected"), device("2", "MASK-2", "connected"), device("3", "MASK-3", "connected")], { value: "MASK-1 +2", good: true }],
    [[device("1", "MASK-1", "disconnected"), device("2", "MASK-2", "connected")], { value: "MASK-2", good: true }],
    [[device("1", "MASK-1", "connecting")], { value: "MASK-1 · connecting…", good: false }],
    [[device("1", "MASK-1", "reconnecting")], { value: "MASK-1 · reconnecting…", good: false }],
    [[device("1", "MASK-1", "disconnected")], { value: "MASK-1 · not connected", good: false }],
  ])("Bluetooth for %j", (devices, item) => {
    expect(bluetoothItem(devices)).toEqual(item);
  });

  it.each([
    [null, "sondo", 0, true, { value: "sondo", good: true }],
    [null, "sondo", 7, true, { value: "sondo · 7 dropouts", good: false }],
    ["UMC204HD", "sondo", 7, true, { value: "UMC204HD is gone", good: false }],
    [null, undefined, 0, false, { value: "unknown", good: false }],
  ])("Audio with lost %s, backend %s, %s dropouts", (lost, backend, underruns, has, item) => {
    expect(audioItem(lost, backend, underruns, has)).toEqual(item);
  });
});
