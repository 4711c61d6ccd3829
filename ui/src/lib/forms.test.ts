// The preview backend answers in the core's own JSON forms: every member in the core's order,
// null for a value that is absent (never a member left out), the lists in the core's order.
// Checked on the sample as it opens and after every kind of edit the Backstage pages make.
import fs from "node:fs";
import { beforeEach, describe, expect, it } from "vitest";
import { createBrowserBridge } from "./preview";
import { memoryStorage, useStorage } from "../test/storage";
import type { EngineBridge } from "./ipc";
import type { EventEnvelope } from "../types/contracts";
import { FORMS, formFaults, libraryFaults, shapeFaults, shapeOf } from "../test/forms";

/**
 * What the library reference cannot show by example: the audio files are keyed by role (the
 * role order is checked above), and the idle media are null when the show has none.
 */
const LIBRARY_ALLOWANCES = { maps: ["$.songs[].audio"], nullable: ["$.idleVideo", "$.idleAudio"] };

/** A reference answer the core's own tests wrote down in tests/reference. */
const reference = (name: string): unknown =>
  JSON.parse(fs.readFileSync(new URL(`../../../tests/reference/${name}`, import.meta.url), "utf8"));

/** Every kind of edit the Backstage pages make, in an order that leaves each one's mark. */
const EDITS: Array<[string, (b: EngineBridge) => Promise<unknown>]> = [
  ["as it opens", async () => {}],
  ["after a drop of files", (b) => b.importDroppedFiles("setlist-2", ["03 - Encore.wav", "Aardvark.mp3", "notes.txt"])],
  ["after audio added out of role order", (b) => b.songImportAudio("song-2", "guide").then(() => b.songImportAudio("song-2", "click"))],
  ["after a track taken off", (b) => b.songClearAudio("song-1", "backing")],
  ["after a rename that moves the song in the list", (b) => b.songUpdate("song-1", "abba", "", "")],
  ["after markers and pins added and moved", (b) => b.songMarkerAdd("song-2", 4800, "chorus", " ").then((m) => b.songMarkerMove("song-2", m, 0)).then(() => b.songPinAdd("song-2", 96000, "cue"))],
  ["after a video, subtitles and idle media", (b) => Promise.all([b.songImportVideo("song-2"), b.songImportSubtitles("song-2"), b.idleVideoImport(), b.idleAudioImport()])],
  ["after lines duplicated, coloured, noted, moved and removed", async (b) => {
    const copy = await b.setlistDuplicateEntry("setlist-1", "entry-1");
    await b.setlistSetEntryColor("setlist-1", copy, "purple");
    await b.setlistSetEntryNotes("setlist-1", copy, "segue");
    await b.setlistMoveEntry("setlist-1", copy, 3);
    await b.setlistRemoveEntry("setlist-1", "entry-3");
  }],
  ["after sets created, duplicated, imported and deleted", async (b) => {
    const id = await b.setlistCreate("Encores");
    await b.setlistDuplicate("setlist-1");
    await b.setlistImport();
    await b.setlistDelete(id);
  }],
  ["after a song removed", (b) => b.songRemove("song-2")],
];

beforeEach(() => useStorage(memoryStorage()));

describe("the preview backend's library view keeps the core's form", () => {
  it.each(EDITS.map((e, i) => [e[0], i] as const))("%s", async (_name, upTo) => {
    const bridge = createBrowserBridge();
    for (const [, edit] of EDITS.slice(0, upTo + 1)) await edit(bridge);
    const library = await bridge.librarySnapshot();
    // Through JSON, as the core's answer arrives: nothing may depend on a member left undefined.
    expect(libraryFaults(JSON.parse(JSON.stringify(library)))).toEqual([]);
    expect(libraryFaults(library)).toEqual([]);
  });

  it("keeps a set's length as the core counts it: none while a line is missing or unmeasured", async () => {
    const bridge = createBrowserBridge();
    const lengths = async () => (await bridge.librarySnapshot())!.setlists.map((s) => s.durationSeconds);
    expect(await lengths()).toEqual([null, 198]);
    await bridge.setlistRemoveEntry("setlist-1", "entry-3");
    expect(await lengths()).toEqual([430.5, 198]);
    await bridge.importDroppedFiles("setlist-2", ["new.wav"]);
    expect(await lengths()).toEqual([430.5, null]);
    const id = await bridge.setlistCreate("Empty");
    expect((await bridge.librarySnapshot())!.setlists.find((s) => s.id === id)!.durationSeconds).toBeNull();
  });
});

describe("the preview backend's reports keep the core's form", () => {
  it.each<[string, keyof typeof FORMS, (b: EngineBridge) => Promise<unknown>]>([
    ["an add from the dialog", "imported", (b) => b.setlistAddFiles("setlist-1")],
    ["a drop", "imported", (b) => b.importDroppedFiles("setlist-1", ["a.txt"])],
    ["a track's file chosen", "roleImported", (b) => b.songImportAudio("song-2", "click")],
    ["an export", "exported", (b) => b.setlistExport("setlist-1")],
    ["a set import", "setlistImported", (b) => b.setlistImport()],
  ])("%s", async (_name, form, call) => {
    const answer = await call(createBrowserBridge());
    expect(formFaults(JSON.parse(JSON.stringify(answer)), form)).toEqual([]);
  });
});

describe("the forms are the core's own, as its reference answers show", () => {
  it("the library view of every kind of thing", () => {
    expect(libraryFaults(reference("library_snapshot.json"))).toEqual([]);
  });

  it("the stage-video output, in the preview backend's answer too", async () => {
    const core = reference("video_output_snapshot.json") as { displays: unknown[] };
    expect(formFaults(core, "videoOutput")).toEqual([]);
    core.displays.forEach((d, i) => expect(formFaults(d, "display", `displays[${i}]`)).toEqual([]));
    const preview = await createBrowserBridge().videoOutputSnapshot();
    expect(formFaults(JSON.parse(JSON.stringify(preview)), "videoOutput")).toEqual([]);
  });

  it("a song's subtitle lines: the preview's stand-in lines are the core's answer for the same file", async () => {
    const core = reference("song_subtitles.json") as unknown[];
    core.forEach((line, i) => expect(formFaults(line, "subtitleLine", `[${i}]`)).toEqual([]));
    const bridge = createBrowserBridge();
    await bridge.songImportSubtitles("song-1");
    expect(JSON.parse(JSON.stringify(await bridge.songSubtitles("song-1")))).toEqual(core);
  });
});

describe("the preview backend answers in the forms the core's tests wrote down", () => {
  it("the library view", async () => {
    const bridge = createBrowserBridge();
    await bridge.songCueAdd("song-1", 1, "d", "s").catch(() => undefined);
    const library = JSON.parse(JSON.stringify(await bridge.librarySnapshot()));
    expect(shapeFaults(library, shapeOf(reference("library_snapshot.json")), LIBRARY_ALLOWANCES)).toEqual([]);
  });

  // The stand-in radio, brought to every state the references show: a device connected with a
  // signal of each kind, a lead measured, "next" walked, a scan with named, unnamed and saved
  // peripherals, a cue on a song, and the device events.
  async function standIn() {
    const bridge = createBrowserBridge({ search: "?bluetooth=stand-in", standInTimes: { scan: 0, link: 0, send: 0 } });
    const events: EventEnvelope[] = [];
    await bridge.subscribe((e) => events.push(e));
    const radio = () => new Promise((r) => setTimeout(r, 5));
    await bridge.bluetoothScan();
    await radio();
    const scan = await bridge.bluetoothScanState();
    const mask = await bridge.deviceAdd(scan.heard.find((h) => h.name === "MASK-5EBD14")!.peripheral);
    const fog = await bridge.deviceAdd(scan.heard.find((h) => h.name === "FOG-7A21")!.peripheral);
    await radio();
    await bridge.deviceDisconnect(fog);
    const glow = await bridge.deviceSignalSave(mask, {
      name: "Glow",
      characteristic: "fa02",
      hex: "c0 01 7f",
      write: "withResponse",
      expect: { characteristic: "fa03", prefix: "c0" },
      leadMs: 250,
    });
    await bridge.deviceSignalSave(mask, { name: "Dim", characteristic: "fa02", hex: "00" });
    await bridge.dispatch({ type: "SendDeviceSignal", deviceId: mask, signalId: glow });
    await bridge.dispatch({ type: "NextDeviceSignal", deviceId: mask });
    await bridge.dispatch({ type: "NextDeviceSignal", deviceId: fog });
    await bridge.dispatch({ type: "SendDeviceSignal", deviceId: fog, signalId: glow });
    await bridge.songCueAdd("song-1", 2, mask, glow);
    await radio();
    await bridge.deviceForget(fog);
    return { bridge, events, mask };
  }

  it.each<[string, string, (b: EngineBridge, mask: string) => Promise<unknown>]>([
    ["the device list", "devices.json", (b) => b.devices()],
    ["the scan", "bluetooth_scan_state.json", (b) => b.bluetoothScanState()],
    ["a device's usage", "device_usage.json", (b, mask) => b.deviceUsage(mask)],
    ["the library view with a cue", "library_snapshot.json", (b) => b.librarySnapshot()],
  ])("%s", async (_name, file, read) => {
    const { bridge, mask } = await standIn();
    const answer = JSON.parse(JSON.stringify(await read(bridge, mask)));
    expect(shapeFaults(answer, shapeOf(reference(file)), LIBRARY_ALLOWANCES)).toEqual([]);
  });

  it("the device events", async () => {
    const { events } = await standIn();
    const shape = shapeOf(reference("device_events.json"));
    const device = events.map((e) => e.event).filter((e) => shape.has(`$[${e.type}]`));
    expect(new Set(device.map((e) => e.type))).toEqual(
      new Set(["BluetoothScanUpdated", "DevicesChanged", "DeviceConnectionChanged", "DeviceSignalSent", "DeviceSignalFailed"]),
    );
    expect(shapeFaults(JSON.parse(JSON.stringify(device)), shape)).toEqual([]);
  });
});
