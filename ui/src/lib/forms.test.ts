// The preview backend answers in the core's own JSON forms: every member in the core's order,
// null for a value that is absent (never a member left out), the lists in the core's order.
// Checked on the sample as it opens and after every kind of edit the Backstage pages make.
import { beforeEach, describe, expect, it } from "vitest";
import { createBrowserBridge } from "./preview";
import { memoryStorage, useStorage } from "../test/storage";
import type { EngineBridge } from "./ipc";

const FORMS = {
  library: ["setlists", "songs", "idleVideo", "idleAudio", "idleAudioLevel", "problems"],
  setlist: ["id", "name", "notes", "entries", "durationSeconds", "isFavorites"],
  entry: ["id", "song", "title", "artist", "color", "notes", "durationSeconds", "missing", "level", "exercises"],
  exercise: ["id", "label", "loopStart", "loopEnd", "targetTempo", "currentTempo"],
  song: [
    "id",
    "name",
    "artist",
    "notes",
    "folder",
    "audio",
    "missingRoles",
    "durationSeconds",
    "problems",
    "pins",
    "markers",
    "cues",
    "favorite",
    "video",
    "videoFade",
    "videoLoops",
    "subtitles",
  ],
  audioFile: ["file", "importedAt"],
  pin: ["id", "position", "text"],
  marker: ["id", "position", "kind", "label"],
  cue: ["id", "position", "seconds", "deviceId", "signalId"],
  fade: ["inMs", "outMs"],
  subtitles: ["asset", "file", "importedAt", "cues"],
  video: ["asset", "file", "importedAt", "width", "height", "fps", "codec", "advice"],
  idleAudio: ["asset", "file", "importedAt"],
  problem: ["where", "message"],
  imported: ["added", "skipped"],
  exported: ["file", "songs", "missing", "skipped"],
  setlistImported: ["setlist", "name", "lines", "added", "reused", "missing", "skipped"],
} as const;

const ROLES = ["backing", "click", "guide"];

/** Every place where the value's form differs from the core's, as "path: what". */
function formFaults(value: unknown, form: keyof typeof FORMS, path = form as string): string[] {
  if (value === null || typeof value !== "object") return [`${path}: not an object`];
  const keys = Object.keys(value);
  const expected: readonly string[] = FORMS[form];
  const faults: string[] = [];
  // An exercise writes its notes last, and only when it has some.
  const allowed = form === "exercise" && keys.includes("notes") ? [...expected, "notes"] : expected;
  if (keys.join() !== allowed.join()) faults.push(`${path}: members ${keys.join()} instead of ${allowed.join()}`);
  for (const [k, v] of Object.entries(value)) if (v === undefined) faults.push(`${path}.${k}: undefined, not null`);
  return faults;
}

function libraryFaults(library: unknown): string[] {
  const faults = formFaults(library, "library");
  const view = library as {
    setlists: Array<{ entries: Array<{ exercises: unknown[] }> }>;
    songs: Array<Record<string, unknown> & { name: string; artist: string; folder: string }>;
    idleVideo: unknown;
    idleAudio: unknown;
    problems: unknown[];
  };
  view.setlists.forEach((s, i) => {
    faults.push(...formFaults(s, "setlist", `setlists[${i}]`));
    s.entries.forEach((e, j) => {
      faults.push(...formFaults(e, "entry", `setlists[${i}].entries[${j}]`));
      e.exercises.forEach((x, k) => faults.push(...formFaults(x, "exercise", `setlists[${i}].entries[${j}].exercises[${k}]`)));
    });
  });
  view.songs.forEach((song, i) => {
    const at = `songs[${i}]`;
    faults.push(...formFaults(song, "song", at));
    const audio = song.audio as Record<string, unknown>;
    const roles = Object.keys(audio);
    if (roles.join() !== ROLES.filter((r) => roles.includes(r)).join()) faults.push(`${at}.audio: roles out of order ${roles.join()}`);
    roles.forEach((r) => faults.push(...formFaults(audio[r], "audioFile", `${at}.audio.${r}`)));
    (song.pins as unknown[]).forEach((p, j) => faults.push(...formFaults(p, "pin", `${at}.pins[${j}]`)));
    (song.markers as unknown[]).forEach((m, j) => faults.push(...formFaults(m, "marker", `${at}.markers[${j}]`)));
    (song.cues as unknown[]).forEach((c, j) => faults.push(...formFaults(c, "cue", `${at}.cues[${j}]`)));
    faults.push(...formFaults(song.videoFade, "fade", `${at}.videoFade`));
    if (song.video !== null) faults.push(...formFaults(song.video, "video", `${at}.video`));
    if (song.subtitles !== null) faults.push(...formFaults(song.subtitles, "subtitles", `${at}.subtitles`));
    const positions = (list: unknown) => (list as Array<{ position: number }>).map((x) => x.position);
    for (const list of ["pins", "markers"]) {
      const p = positions(song[list]);
      if (p.some((x, j) => j > 0 && x < p[j - 1])) faults.push(`${at}.${list}: not in position order`);
    }
  });
  const order = view.songs.map((s) => [s.name.toLowerCase(), s.artist, s.folder].join("\u0000"));
  if (order.some((k, i) => i > 0 && k < order[i - 1])) faults.push("songs: not by name, artist and folder");
  if (view.idleVideo !== null) faults.push(...formFaults(view.idleVideo, "video", "idleVideo"));
  if (view.idleAudio !== null) faults.push(...formFaults(view.idleAudio, "idleAudio", "idleAudio"));
  view.problems.forEach((p, i) => faults.push(...formFaults(p, "problem", `problems[${i}]`)));
  return faults;
}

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
