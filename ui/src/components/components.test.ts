import { describe, expect, it } from "vitest";
import { cueMarks } from "./CueMarkers";
import { audioItem, bluetoothItem, midiItem, unavailable, type AudioFacts } from "./StatusBar";
import type { DeviceView, LinkView, OutsideLevel, RoutingNote, TimelineCueView } from "../types/contracts";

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
    [null, "sondo", 1, true, { value: "sondo · 1 dropout", good: false }],
    ["UMC204HD", "sondo", 7, true, { value: "UMC204HD is gone", good: false }],
    [null, undefined, 0, false, { value: "unknown", good: false }],
  ])("Audio with lost %s, backend %s, %s dropouts", (lost, backend, underruns, has, item) => {
    expect(audioItem({ deviceLost: lost, backend, underruns, hasSnapshot: has })).toEqual(item);
  });

  const facts = (patch: Partial<AudioFacts>): AudioFacts => ({ deviceLost: null, backend: "sondo", underruns: 0, hasSnapshot: true, ...patch });
  it.each<[string, Partial<AudioFacts>, { value: string; good: boolean }]>([
    ["audio unavailable at start-up", { notAvailable: "no audio interface is connected" }, { value: "no audio interface is connected", good: false }],
    ["and dropouts besides", { underruns: 3, notAvailable: "no audio interface is connected" }, { value: "no audio interface is connected", good: false }],
    ["a lost interface still wins", { deviceLost: "UMC204HD", notAvailable: "no audio interface is connected" }, { value: "UMC204HD is gone", good: false }],
    [
      "the sound server and the output the audience hears",
      { backend: "PulseAudio", output: "Built-in Audio Analog Stereo" },
      { value: "PulseAudio · Built-in Audio Analog Stereo", good: true },
    ],
    [
      "and its dropouts",
      { backend: "PulseAudio", underruns: 2, output: "UMC204HD Line 1/2" },
      { value: "PulseAudio · UMC204HD Line 1/2 · 2 dropouts", good: false },
    ],
  ])("Audio says what the probe found: %s", (_case, patch, item) => {
    expect(audioItem(facts(patch))).toEqual(item);
  });

  // Each case holds every lower rule as well, so the rule it names is seen to come first.
  const paDown: OutsideLevel = { output: "PA", muted: false, volume: 0.5 };
  const monitorsMuted: OutsideLevel = { output: "Monitors", muted: true, volume: 1 };
  const onBoth = { backend: "PulseAudio", output: "UMC204HD Line 1/2" };
  const monitorsMissing: RoutingNote = {
    mix: "monitors",
    problem: "The band monitors are routed to monitors, which is not connected",
    playingOn: null,
  };
  const paStandIn: RoutingNote = { mix: "pa", problem: "The PA is routed to pa, which is not connected", playingOn: "Built-in Audio" };
  it.each<[string, Partial<AudioFacts>, string, boolean]>([
    [
      "a lost interface",
      { deviceLost: "UMC204HD", soundServer: "reconnecting", notAvailable: "no audio interface is connected", outsideLevels: [paDown], underruns: 4 },
      "UMC204HD is gone",
      false,
    ],
    [
      "the sound server away",
      { soundServer: "reconnecting", notAvailable: "no audio interface is connected", outsideLevels: [paDown], underruns: 4 },
      "the sound server went away; TESKA is reconnecting",
      false,
    ],
    [
      "the audio unavailable",
      { soundServer: "back", notAvailable: "no audio interface is connected", outsideLevels: [paDown], underruns: 4 },
      "no audio interface is connected",
      false,
    ],
    [
      "the loaded song's monitors nowhere",
      { ...onBoth, soundServer: "back", outsideLevels: [paDown], underruns: 4, routing: [monitorsMissing] },
      "The band monitors are routed to monitors, which is not connected; the band monitors hear nothing",
      false,
    ],
    [
      "the PA on a stand-in, and the monitors nowhere",
      { ...onBoth, routing: [paStandIn, monitorsMissing] },
      "The PA is routed to pa, which is not connected; the backing plays on Built-in Audio instead; " +
        "The band monitors are routed to monitors, which is not connected; the band monitors hear nothing",
      false,
    ],
    ["a stream turned down", { ...onBoth, soundServer: "back", outsideLevels: [paDown], underruns: 4 }, "PA turned down to 50 % in the system mixer", false],
    ["a stream muted", { ...onBoth, outsideLevels: [monitorsMuted] }, "Monitors muted in the system mixer", false],
    [
      "muted and turned down: muted",
      { ...onBoth, outsideLevels: [{ output: "PA and Monitors", muted: true, volume: 0.3 }] },
      "PA and Monitors muted in the system mixer",
      false,
    ],
    [
      "several streams, in the core's order",
      { ...onBoth, outsideLevels: [monitorsMuted, { output: "PA", muted: false, volume: 0.666 }] },
      "Monitors muted in the system mixer; PA turned down to 67 % in the system mixer",
      false,
    ],
    ["the sound server back", { ...onBoth, soundServer: "back" }, "PulseAudio · UMC204HD Line 1/2 · the sound server is back", true],
    [
      "the sound server answering again while nothing plays",
      { ...onBoth, soundServer: "answers" },
      "PulseAudio · UMC204HD Line 1/2 · the sound server answers again",
      true,
    ],
    [
      "the sound server back, with dropouts",
      { ...onBoth, soundServer: "back", underruns: 2 },
      "PulseAudio · UMC204HD Line 1/2 · the sound server is back · 2 dropouts",
      false,
    ],
    [
      "the sound server back, with one dropout",
      { ...onBoth, soundServer: "back", underruns: 1 },
      "PulseAudio · UMC204HD Line 1/2 · the sound server is back · 1 dropout",
      false,
    ],
    ["dropouts", { ...onBoth, soundServer: "connected", outsideLevels: [], underruns: 3 }, "PulseAudio · UMC204HD Line 1/2 · 3 dropouts", false],
    ["nothing wrong", { ...onBoth, soundServer: "connected", outsideLevels: [] }, "PulseAudio · UMC204HD Line 1/2", true],
  ])("Audio, first of all: %s", (_case, patch, value, good) => {
    expect(audioItem(facts(patch))).toEqual({ value, good });
  });

  it("MIDI and Bluetooth say what the probe found, in words, with the bad dot", () => {
    const features = {
      audio: { state: "available" as const },
      controllers: { state: "unavailable" as const, reason: "the MIDI system could not be reached: no server" },
      devices: { state: "unavailable" as const, reason: "Bluetooth is switched off" },
      video: { state: "notImplemented" as const },
    };
    expect(unavailable(features, "audio")).toBeNull();
    expect(unavailable(features, "video")).toBeNull();
    expect(unavailable(undefined, "audio")).toBeNull();
    expect(midiItem("rtmidi", true, unavailable(features, "controllers"))).toEqual({
      value: "the MIDI system could not be reached: no server",
      good: false,
    });
    expect(midiItem("rtmidi", true, null)).toEqual({ value: "rtmidi", good: true });
    // Shown without any saved device: nothing Bluetooth will work.
    expect(bluetoothItem([], unavailable(features, "devices"))).toEqual({ value: "Bluetooth is switched off", good: false });
    expect(unavailable({ toString: { state: "unavailable", reason: "x" } } as never, "toString" as never)).toBe("x");
    expect(unavailable({} as never, "toString" as never)).toBeNull();
  });
});
