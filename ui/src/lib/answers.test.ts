import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { answerFault, checked, type Read } from "./answers";
import { createBrowserBridge } from "./ipc";
import { snapshotOf } from "../test/bridge";

// The core's own answers, as its tests pin them: the library view the program's reference test
// writes, and an engine snapshot written by the program.
const reference = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../../tests/reference/library_snapshot.json"), "utf8"));
const coreSnapshot = JSON.parse(
  '{"context":"idle","showMode":false,"mode":"backstage","setlist":null,"song":null,"nextSong":null,"index":null,' +
    '"length":0,"position":0,"duration":0,"sampleRate":48000,"tracks":{"backing":true,"click":true,"guide":true},' +
    '"features":{"audio":{"state":"available"},"controllers":{"state":"available"},' +
    '"lyrics":{"state":"notImplemented"}},"audioBackend":"none","midiBackend":"fake","underruns":0,"volume":1.0,' +
    '"trackVolumes":{"backing":1.0,"click":1.0,"guide":1.0},"idle":"down","idlePress":"ready"}',
);

describe("answers the page reads", () => {
  it("takes the core's own answers and every answer of the preview backend", async () => {
    expect(answerFault("library_snapshot", reference)).toBeNull();
    expect(answerFault("engine_snapshot", coreSnapshot)).toBeNull();
    const b = createBrowserBridge();
    const answers: [Read, unknown][] = [
      ["engine_snapshot", await b.snapshot()],
      ["library_snapshot", await b.librarySnapshot()],
      ["library_snapshot", null],
      ["outputs_snapshot", await b.outputs()],
      ["devices", await b.devices()],
      ["bluetooth_scan_state", await b.bluetoothScanState()],
      ["controller_mapping", await b.controllerMapping()],
      ["controller_learn_state", await b.controllerLearnState()],
      ["controller_confirm_panic", await b.controllerConfirmPanic()],
      ["video_output_snapshot", await b.videoOutputSnapshot()],
      ["app_info", await b.appInfo()],
      ["device_usage", { signals: 2, songs: 1, cues: 3 }],
      ["device_signal_hex", "01 ff"],
      ["device_signal_hex", null],
      ["song_subtitles", JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../../tests/reference/song_subtitles.json"), "utf8"))],
    ];
    for (const [read, answer] of answers) expect(answerFault(read, answer), read).toBeNull();
  });

  it("takes the sound server and the outside levels when the core says them, and goes without them", () => {
    for (const soundServer of ["connected", "reconnecting", "back", "answers"] as const) {
      expect(answerFault("engine_snapshot", snapshotOf({ soundServer })), soundServer).toBeNull();
    }
    const levels = [
      { output: "PA", muted: false, volume: 0.25 },
      { output: "PA and Monitors", muted: true, volume: 1 },
    ];
    expect(answerFault("engine_snapshot", snapshotOf({ outsideLevels: levels }))).toBeNull();
    const { soundServer: _server, outsideLevels: _levels, ...older } = snapshotOf({ soundServer: "back" });
    expect(answerFault("engine_snapshot", older)).toBeNull();
  });

  const library = () => JSON.parse(JSON.stringify(reference));
  it.each<[string, Read, unknown, string]>([
    ["null", "engine_snapshot", null, "the answer is not an object"],
    ["an empty object", "engine_snapshot", {}, "the answer.context is missing"],
    ["a list", "engine_snapshot", [], "the answer is not an object"],
    ["a number for a word", "engine_snapshot", snapshotOf({ context: 5 as never }), "the answer.context is not one of idle, playing, paused, finished"],
    ["a word for a number", "engine_snapshot", snapshotOf({ index: "1" as never }), "the answer.index is not a number"],
    ["a stray role", "engine_snapshot", snapshotOf({ tracks: { drums: true } as never }), "the answer.tracks.drums is not a track role"],
    ["a feature without its reason", "engine_snapshot", snapshotOf({ features: { audio: { state: "unavailable" } } as never }), "the answer.features.audio.reason is not text"],
    ["a word the core does not use for the sound server", "engine_snapshot", snapshotOf({ soundServer: "gone" as never }), "the answer.soundServer is not one of connected, reconnecting, back, answers"],
    ["null for the sound server", "engine_snapshot", snapshotOf({ soundServer: null as never }), "the answer.soundServer is not one of connected, reconnecting, back, answers"],
    ["an object for the outside levels", "engine_snapshot", snapshotOf({ outsideLevels: {} as never }), "the answer.outsideLevels is not a list"],
    [
      "an outside level in words",
      "engine_snapshot",
      snapshotOf({ outsideLevels: [{ output: "PA", muted: false, volume: "50 %" as never }] }),
      "the answer.outsideLevels[0].volume is not a number",
    ],
    [
      "an outside level without its output",
      "engine_snapshot",
      snapshotOf({ outsideLevels: [{ output: "PA", muted: true, volume: 1 }, { muted: true, volume: 1 } as never] }),
      "the answer.outsideLevels[1].output is missing",
    ],
    [
      "muted as a word",
      "engine_snapshot",
      snapshotOf({ outsideLevels: [{ output: "Monitors", muted: "yes" as never, volume: 1 }] }),
      "the answer.outsideLevels[0].muted is not true or false",
    ],
    ["an empty object", "library_snapshot", {}, "the answer.setlists is missing"],
    [
      "a line's title as a number",
      "library_snapshot",
      (() => {
        const l = library();
        l.setlists[0].entries[0].title = 7;
        return l;
      })(),
      "the answer.setlists[0].entries[0].title is not text",
    ],
    ["an empty object", "outputs_snapshot", {}, "the answer.pa is missing"],
    ["an object for a list", "devices", {}, "the answer is not a list"],
    ["an empty object", "app_info", {}, "the answer.version is missing"],
    ["a number for the version", "app_info", { version: 2, shellVersion: "2.50" }, "the answer.version is not text"],
    ["a word for a count", "device_usage", { signals: "two", songs: 1, cues: 0 }, "the answer.signals is not a number"],
    ["bytes as a list", "device_signal_hex", [1, 255], "the answer is not text"],
    ["a line without its end", "song_subtitles", [{ startMs: 0, endMs: 900, text: "one" }, { startMs: 1000, text: "two" }], "the answer[1].endMs is missing"],
  ])("refuses %s as the answer to %s", (_case, read, answer, fault) => {
    expect(answerFault(read, answer)).toBe(`The answer to ${read} cannot be read: ${fault}.`);
    expect(() => checked(read, answer)).toThrow(`The answer to ${read} cannot be read: ${fault}.`);
  });
});
