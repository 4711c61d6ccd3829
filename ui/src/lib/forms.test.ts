// The preview backend answers in the core's own JSON forms: every member in the core's order,
// null for a value that is absent (never a member left out), the lists in the core's order.
// Checked on the sample as it opens and after every kind of edit the Backstage pages make.
import fs from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { createBrowserBridge } from "./preview";
import { memoryStorage, useStorage } from "../test/storage";
import type { EngineBridge } from "./ipc";
import { FORMS, formFaults, libraryFaults } from "../test/forms";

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
    ["an export", "exported", (b) => b.setlistExport("setlist-1")],
    ["a set import", "setlistImported", (b) => b.setlistImport()],
  ])("%s", async (_name, form, call) => {
    const answer = await call(createBrowserBridge());
    expect(formFaults(JSON.parse(JSON.stringify(answer)), form)).toEqual([]);
  });
});

// The answers the core's own tests write down, on their fixture library and displays.
const reference = (name: string): unknown =>
  JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../../tests/reference", name), "utf8"));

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
