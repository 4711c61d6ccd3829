import { beforeEach, describe, expect, it } from "vitest";
import { NO_ENGINE, createBrowserBridge } from "./preview";
import { memoryStorage, useStorage } from "../test/storage";
import type { EventEnvelope } from "../types/contracts";

function backend(search = "") {
  const bridge = createBrowserBridge({ search });
  const events: EventEnvelope[] = [];
  void bridge.subscribe((e) => events.push(e));
  return { bridge, events, types: () => events.map((e) => e.event.type) };
}

beforeEach(() => useStorage(memoryStorage()));

describe("the preview backend's engine", () => {
  it("opens on Main Set at its first song, in Backstage, with the engine features unavailable", async () => {
    const { bridge, events } = backend();
    const snap = await bridge.snapshot();
    expect(snap).toMatchObject({ mode: "backstage", showMode: false, setlist: "setlist-1", index: 0, song: "song-1", length: 3, context: "idle", idle: "down" });
    expect(snap.features.audio).toEqual({ state: "unavailable", reason: "no engine is running" });
    expect(snap.features.lyrics).toEqual({ state: "notImplemented" });
    expect(snap.duration).toBe(Math.round(232.5 * 48000));
    expect(bridge.kind).toBe("browser");
    expect(events).toEqual([]);
  });

  it("refuses Play with the no-engine text and one CommandRejected", async () => {
    const { bridge, events } = backend();
    expect(await bridge.dispatch({ type: "Play" })).toEqual({ accepted: false, reason: NO_ENGINE });
    expect(events.map((e) => e.event)).toEqual([{ type: "CommandRejected", command: "Play", reason: NO_ENGINE }]);
  });

  it("refuses moving past the ends of the set and publishes nothing", async () => {
    const { bridge, events } = backend();
    expect(await bridge.dispatch({ type: "PreviousSong" })).toEqual({ accepted: false, reason: "position -1 is past the end of the setlist (3 songs)" });
    await bridge.dispatch({ type: "SelectSongAt", index: 2 });
    events.length = 0;
    expect(await bridge.dispatch({ type: "NextSong" })).toEqual({ accepted: false, reason: "position 3 is past the end of the setlist (3 songs)" });
    expect(events).toEqual([]);
  });

  it("numbers its envelopes from 0, one more each", async () => {
    const { bridge, events } = backend();
    await bridge.dispatch({ type: "NextSong" });
    await bridge.dispatch({ type: "ToggleClick" });
    expect(events.map((e) => e.sequence)).toEqual([0, 1]);
    expect(events.map((e) => e.event)).toEqual([
      { type: "SongSelected", songId: "song-2", index: 1 },
      { type: "TrackEnabledChanged", role: "click", enabled: false },
    ]);
  });

  it("enters Show with exactly one event, after the state it describes is stored", async () => {
    const bridge = createBrowserBridge();
    const seen: unknown[] = [];
    await bridge.subscribe(async (e) => {
      const snap = await bridge.snapshot();
      seen.push([e.event.type, snap.showMode, snap.mode]);
    });
    await bridge.setMode("show");
    await bridge.setMode("show");
    await Promise.resolve();
    expect(seen).toEqual([["ShowModeEntered", true, "show"]]);
  });

  it("moves the play head without a known length, never to the top", async () => {
    const { bridge } = backend();
    await bridge.dispatch({ type: "SelectSongAt", index: 2 });
    await bridge.seek(96000);
    expect((await bridge.snapshot()).position).toBe(96000);
    await bridge.dispatch({ type: "SelectSongAt", index: 0 });
    await bridge.seek(10 ** 12);
    const snap = await bridge.snapshot();
    expect(snap.position).toBe(snap.duration);
  });

  it("puts the idle loop up as Ready for show with the first song cued", async () => {
    const { bridge, types } = backend();
    await bridge.dispatch({ type: "SelectSongAt", index: 1 });
    expect(await bridge.idleLoopSet(true)).toBe("ready");
    expect(types()).toEqual(["SongSelected", "SongSelected", "IdleLoopChanged"]);
    expect(await bridge.snapshot()).toMatchObject({ index: 0, idle: "ready" });
    expect(await bridge.idleLoopSet(false)).toBe("down");
  });
});

describe("the preview backend's library", () => {
  it("imports dropped files by name, skipping what is not audio", async () => {
    const { bridge } = backend();
    expect(await bridge.importDroppedFiles("setlist-1", ["01 Intro.flac", "notes.txt"])).toEqual({ added: 1, skipped: ["notes.txt"], problems: [] });
    const library = (await bridge.librarySnapshot())!;
    const song = library.songs.find((s) => s.name === "Intro")!;
    expect(song).toMatchObject({ folder: "intro", audio: { backing: { file: "backing.flac" } }, missingRoles: ["click", "guide"] });
    expect(library.setlists[0].entries.at(-1)).toMatchObject({ title: "Intro", song: song.id });
    expect(song.id).toMatch(/^song-1\d\d\d$/);
  });

  it("names copies and exports as the core does", async () => {
    const { bridge } = backend();
    await bridge.setlistDuplicate("setlist-1");
    await bridge.setlistDuplicate("setlist-1");
    expect((await bridge.librarySnapshot())!.setlists.map((s) => s.name)).toEqual(["Main Set", "Acoustic Set", "Main Set (copy)", "Main Set (copy 2)"]);
    await bridge.setlistRename("setlist-2", "Rock & Roll: Live!");
    expect((await bridge.setlistExport("setlist-2"))!.file).toBe("Rock - Roll- Live-.teskaset");
    await expect(bridge.setlistDuplicate("nope")).rejects.toThrow("that setlist is not in this show");
  });

  it("answers a new library value at every read, so an edit is seen by identity", async () => {
    const { bridge } = backend();
    const a = await bridge.librarySnapshot();
    await bridge.setlistSetEntryNotes("setlist-1", "entry-2", "watch the bridge");
    const b = await bridge.librarySnapshot();
    expect(b).not.toBe(a);
    expect(b!.setlists[0].entries[1].notes).toBe("watch the bridge");
  });

  it.each([
    ["the current line", 1, 1, "song-gone"],
    ["the last line", 2, 1, "song-2"],
  ])("removing %s moves the selection to the line that took its place", async (_name, index, after, song) => {
    const { bridge } = backend();
    await bridge.dispatch({ type: "SelectSongAt", index });
    await bridge.seek(4800);
    const line = (await bridge.librarySnapshot())!.setlists[0].entries[index];
    await bridge.setlistRemoveEntry("setlist-1", line.id);
    expect(await bridge.snapshot()).toMatchObject({ index: after, song, position: 0, length: 2 });
  });

  it("holds video fades and the idle level to the core's limits", async () => {
    const { bridge } = backend();
    await bridge.songSetVideoFade("song-1", { inMs: 12000.4, outMs: -5 });
    await bridge.idleSetLevel(150);
    let library = (await bridge.librarySnapshot())!;
    expect(library.songs.find((s) => s.id === "song-1")!.videoFade).toEqual({ inMs: 10000, outMs: 0 });
    expect(library.idleAudioLevel).toBe(100);
    await bridge.idleSetLevel(49.5);
    library = (await bridge.librarySnapshot())!;
    expect(library.idleAudioLevel).toBe(50);
  });

  it("keeps saved subtitle lines by asset, and an import brings the sample lines back", async () => {
    const { bridge } = backend();
    await bridge.songImportSubtitles("song-2");
    await bridge.songSaveSubtitles("song-2", [
      { startMs: 5000, endMs: 6000, text: "  second  " },
      { startMs: 1000, endMs: 2000, text: "first" },
      { startMs: 3000, endMs: 3000, text: "dropped" },
    ]);
    expect(await bridge.songSubtitles("song-2")).toEqual([
      { startMs: 1000, endMs: 2000, text: "first" },
      { startMs: 5000, endMs: 6000, text: "second" },
    ]);
    await bridge.songImportSubtitles("song-2");
    expect((await bridge.songSubtitles("song-2")).length).toBe(3);
    await expect(bridge.songSaveSubtitles("song-2", [{ startMs: 1, endMs: 0, text: "x" }])).rejects.toThrow(
      "there are no lines to save — each needs some text and an end after its start",
    );
  });
});

describe("the preview backend's outputs, controllers and settings", () => {
  it("opens with a monitor mix that will not be heard", async () => {
    const { bridge } = backend();
    const view = await bridge.outputs();
    expect(view.pa).toMatchObject({ reachable: true, problem: null, channels: [1, 2], deviceName: "Built-in Output" });
    expect(view.monitors).toMatchObject({ reachable: false, problem: "The band monitors are routed to output 3, and this interface has 2" });
    expect(view.problems).toEqual(["The band monitors are routed to output 3, and this interface has 2"]);
  });

  it("routes the stage layout in one press, and refuses an interface with too few outputs", async () => {
    const { bridge, events } = backend();
    await expect(bridge.applyStageLayout("built-in")).rejects.toThrow("Built-in Output shows 2 outputs, and the click needs outputs 3–4");
    await bridge.applyStageLayout("desk-4");
    expect((await bridge.outputs()).stageLayout).toBe("desk-4");
    expect(events.map((e) => e.event)).toEqual(["backing", "click", "guide"].map((role) => ({ type: "OutputChanged", role })));
  });

  it("with the tablet's screen route offers only the screen and refuses to put the click on it", async () => {
    const { bridge } = backend("?audio=ipad-hdmi");
    const view = await bridge.outputs();
    expect(view.devices.map((d) => d.name)).toEqual(["LG TV"]);
    expect(view.advice).toMatch(/^The iPad is sending its sound to LG TV/);
    await expect(bridge.applyStageLayout("LG TV")).rejects.toThrow(/^The iPad is sending/);
    await expect(bridge.setMixOutput("monitors", "LG TV", [1, 2])).rejects.toThrow(/^LG TV is the screen/);
  });

  it("unbinds a switch and answers what it ran", async () => {
    const { bridge } = backend();
    expect(await bridge.controllerUnbind({ kind: "controlChange", channel: 0, controller: 64 })).toEqual({ type: "Play" });
    expect(await bridge.controllerMapping()).toHaveLength(1);
    expect(await bridge.controllerUnbind({ kind: "controlChange", channel: 0, controller: 64 })).toBeNull();
  });

  it("keeps the settings in local storage, across a new backend", async () => {
    const { bridge } = backend();
    await bridge.setTheme("color");
    await bridge.setKeybinding("nextSong", "J");
    expect(await createBrowserBridge().appSettings()).toEqual({ theme: "color", keybindings: { nextSong: "J" } });
    expect(await bridge.setKeybinding("nextSong", null)).toEqual({ theme: "color", keybindings: {} });
  });

  it("reaches no device and offers no Bluetooth", async () => {
    const { bridge } = backend();
    expect(await bridge.devices()).toEqual([]);
    await expect(bridge.deviceAdd("p")).rejects.toThrow(NO_ENGINE);
    await expect(bridge.videoOutputOpen("HDMI-1")).rejects.toThrow("a browser tab cannot open a window on another screen");
    await expect(bridge.playFrom("song-2", 0)).rejects.toThrow("that marker belongs to a song that is no longer selected");
  });
});
