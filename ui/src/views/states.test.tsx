// @vitest-environment happy-dom
// The two views in the states a musician meets at the edges: no setlist, an empty or unread
// library, a song with no length yet, the idle loop up or down, no answer from the engine yet.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { ShowModeView } from "./ShowModeView";
import { BackstageView } from "./BackstageView";
import { IdleSwitch } from "../components/IdleSwitch";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useDevices } from "../store/devices";
import { useVideoOutput } from "../store/video";
import { setEngineBridge } from "../lib/ipc";
import { emptyLibrary, scriptedBridge, settle, snapshotOf, type ScriptedBridge } from "../test/bridge";
import { drawingPerTest } from "../test/dom";
import { lineView, songView } from "../lib/sample";
import type { DeviceView, EngineSnapshot, EntryView, LibraryView, SongView } from "../types/contracts";

const RATE = 48000;

const line = (i: number, title: string, patch: Partial<EntryView> = {}): EntryView =>
  lineView(`e-${i}`, { id: `s-${i}`, name: title, artist: "The Band", durationSeconds: 200 }, patch);

const song = (id: string, name: string, patch: Partial<SongView> = {}): SongView =>
  songView({ id, name, artist: "The Band", folder: name, audio: {}, missingRoles: [], durationSeconds: 200, ...patch });

const mask: DeviceView = {
  id: "d-1",
  name: "MASK",
  link: "connected",
  error: null,
  lastSent: null,
  signals: [{ id: "a", name: "Flash", byteCount: 1, characteristic: "c", write: "withoutResponse", expect: null, leadMs: null, measuredLeadMs: null }],
  characteristics: [],
};

const friday = (): LibraryView => ({
  ...emptyLibrary(),
  setlists: [{ id: "sl-1", name: "Friday Set", notes: "", durationSeconds: 400, isFavorites: false, entries: [line(1, "First Light"), line(2, "Second Wind")] }],
  songs: [song("s-1", "First Light", { cues: [{ id: "c-1", position: 50 * RATE, seconds: 50, deviceId: "d-1", signalId: "a" }] }), song("s-2", "Second Wind")],
});

let snap: EngineSnapshot | Error;
let library: LibraryView | null | Error;
let bridge: ScriptedBridge;

beforeEach(() => {
  snap = snapshotOf({ mode: "show", showMode: true, length: 2, duration: 200 * RATE });
  library = friday();
  const answer = <T,>(v: T | Error) => (v instanceof Error ? Promise.reject(v) : Promise.resolve(structuredClone(v)));
  bridge = scriptedBridge({
    snapshot: () => answer(snap),
    librarySnapshot: () => answer(library),
    devices: async () => [mask],
    watchVideoOutput: async () => () => {},
    videoOutputSnapshot: async () => ({ separateWindow: true, open: false, display: null, enabled: false, displays: [] }),
  });
  setEngineBridge(bridge);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  useDevices.setState(useDevices.getInitialState(), true);
  useVideoOutput.setState(useVideoOutput.getInitialState(), true);
});

const dom = drawingPerTest();

async function drawn(view: React.ReactNode, patch: Partial<EngineSnapshot> = {}) {
  if (!(snap instanceof Error)) snap = { ...snap, ...patch };
  await act(async () => {
    await useEngine.getState().connect();
    dom.root.render(view);
    await settle();
  });
}

const byTestId = (id: string) => dom.host.querySelector(`[data-testid=${id}]`)?.textContent ?? null;
const buttons = () => [...dom.host.querySelectorAll("button")];
const idleSwitch = () =>
  buttons().find((b) => ["Ready for show", "Stop & idle", "Show stopped", "Show over"].includes(b.textContent ?? "")) ?? null;

describe("the Show view at its edges", () => {
  it.each<[string, Partial<EngineSnapshot>, string]>([
    ["no setlist selected", { setlist: null, song: null, nextSong: null, index: null, length: 0 }, "—"],
    ["a setlist that is not in the library", { setlist: "sl-gone", index: 0 }, "end of set"],
  ])("%s: nothing to show is said plainly, and no trim is offered", async (_, patch, next) => {
    await drawn(<ShowModeView />, patch);
    expect(byTestId("banner-line")).toBe("No setlist");
    expect(byTestId("show-title")).toBe("No song selected");
    expect(dom.host.textContent).toContain("This setlist is empty.");
    expect(dom.host.querySelector("ol[aria-label=Setlist]")).toBeNull();
    expect(byTestId("next-line")).toBe(next);
    expect(dom.host.querySelector("[aria-current]")).toBeNull();
    expect(dom.host.querySelector('[aria-label$=" level"]')).toBeNull();
  });

  it.each<[string, number, number, string, string, string, boolean]>([
    ["a song of length 0", 0, 0, "\u22120:00", "0:00 / 0:00", "scaleX(0)", false],
    ["a play head past the end", 230 * RATE, 200 * RATE, "\u22120:00", "3:50 / 3:20", "scaleX(1)", true],
    ["a song under way", 50 * RATE, 200 * RATE, "\u22122:30", "0:50 / 3:20", "scaleX(0.25)", true],
    ["a quarter second on: the bar stays on its half second", 50.25 * RATE, 200 * RATE, "\u22122:29", "0:50 / 3:20", "scaleX(0.25)", true],
  ])("%s: countdown %s, bar %s", async (_, position, duration, countdown, where, fill, ticks) => {
    await drawn(<ShowModeView />, { position, duration });
    expect(byTestId("countdown")).toBe(countdown);
    expect(byTestId("position")).toBe(where);
    expect((dom.host.querySelector("[data-testid=progress-fill]") as HTMLElement).style.transform).toBe(fill);
    expect(dom.host.querySelector('[aria-label="Bluetooth interactions"]') !== null).toBe(ticks);
  });

  it("a song whose length arrives later fills its bar and its ticks then", async () => {
    await drawn(<ShowModeView />, { duration: 0 });
    expect(dom.host.querySelector('[aria-label="Bluetooth interactions"]')).toBeNull();
    await act(async () => {
      bridge.publish(1, { type: "PlaybackPositionChanged", songId: "s-1", position: 100 * RATE, duration: 200 * RATE });
      await settle();
    });
    expect(byTestId("countdown")).toBe("\u22121:40");
    expect((dom.host.querySelector("[data-testid=progress-fill]") as HTMLElement).style.transform).toBe("scaleX(0.5)");
    expect(dom.host.querySelector('[aria-label="Bluetooth interactions"]')?.textContent).toBe("Flash");
  });
});

describe("a song's file changed while it played", () => {
  const told =
    "First Light's backing changed while playing: first.wav was rewritten and now ends at 0:03, before 0:04 where the song was; the backing is silent from there, then the song plays on without it to 3:20";
  const changed = (): LibraryView => {
    const l = friday();
    l.songs[0] = { ...l.songs[0], problems: [told], changes: [told] };
    return l;
  };

  it.each<[string, Partial<EngineSnapshot>, boolean]>([
    ["the song still plays", { context: "playing", index: 0, song: "s-1" }, true],
    ["the set moved on from it and the next song waits", { context: "finished", index: 1, song: "s-2" }, true],
    ["the next song plays", { context: "playing", index: 1, song: "s-2" }, false],
  ])("on the stage: %s", async (_, patch, shown) => {
    library = changed();
    await drawn(<ShowModeView />, patch);
    const line = dom.host.querySelector("[data-testid=stage-file-changes]");
    expect(line?.textContent ?? null).toBe(shown ? told : null);
    if (shown) expect(line?.getAttribute("role")).toBe("alert");
  });

  it("on the song's line in Backstage, in words, and gone from the stage once the song has none", async () => {
    library = changed();
    await drawn(<BackstageView />, { mode: "backstage", showMode: false, context: "playing", index: 0 });
    const mark = dom.host.querySelector("[data-testid=line-problems]");
    expect(mark?.textContent).toBe(told);
    await act(async () => dom.root.render(<ShowModeView />));
    expect(byTestId("stage-file-changes")).toBe(told);
    library = friday();
    await act(async () => {
      bridge.publish(1, { type: "ProjectChanged" });
      await settle();
      await settle();
    });
    expect(dom.host.querySelector("[data-testid=stage-file-changes]")).toBeNull();
  });
});

describe("the stage video's control", () => {
  const video = { asset: "v-1", file: "intro.mp4", importedAt: 1, width: 1920, height: 1080, fps: 30, codec: "avc1", advice: [] };
  it.each<[string, boolean, string | null, Partial<LibraryView>, string | null, boolean]>([
    ["the window open on a named screen", true, "HDMI-1", { idleVideo: video }, "Video on HDMI-1", false],
    ["the window open on a screen with no name", true, null, {}, "Video on the stage screen", false],
    ["the window closed, an idle video", false, null, { idleVideo: video }, null, true],
    ["the window closed, a song with subtitles", false, null, { songs: [song("s-1", "First Light", { subtitles: { asset: "t-1", file: "intro.srt", importedAt: 1, cues: 3 } })] }, null, true],
    ["the window closed, no video anywhere", false, null, {}, null, false],
  ])("%s", async (_, open, display, extra, indicator, button) => {
    library = { ...friday(), ...extra };
    bridge = scriptedBridge({
      snapshot: async () => structuredClone(snap as EngineSnapshot),
      librarySnapshot: async () => structuredClone(library),
      watchVideoOutput: async () => () => {},
      videoOutputSnapshot: async () => ({ separateWindow: true, open, display, enabled: open, displays: [] }),
    });
    setEngineBridge(bridge);
    await drawn(<ShowModeView />);
    const shown = [...dom.host.querySelectorAll("span")].find((s) => s.textContent?.startsWith("Video on "));
    expect(shown?.textContent ?? null).toBe(indicator);
    expect(buttons().some((b) => b.textContent === "Video")).toBe(button);
  });
});

describe("the idle loop's switch and the stage's state pill", () => {
  const withIdleMedia = () => {
    library = { ...friday(), idleAudio: { asset: "a-1", file: "room-tone.flac", importedAt: 1 } };
  };

  it.each<[Partial<EngineSnapshot>, string, boolean, RegExp, string, boolean]>([
    [{ idle: "down", idlePress: "ready" }, "Ready for show", false, /^Cue the first song/, "idle", true],
    [{ idle: "down", idlePress: "held", context: "paused" }, "Stop & idle", false, /^Stop everything, as Panic does/, "paused", true],
    [{ idle: "ready" }, "Ready for show", true, /^Take the idle loop down/, "Ready for show", false],
    [{ idle: "held", idlePress: "held" }, "Show stopped", true, /^Take the idle loop down/, "Show stopped", false],
    [{ idle: "over", idlePress: "held" }, "Show over", true, /^Take the idle loop down/, "Show over", false],
    [{ idle: "ready", context: "playing" }, "Ready for show", true, /^Take the idle loop down/, "playing", false],
  ])("%j: the switch reads %s (pressed %s)", async (patch, label, pressed, tooltip, pill, pressPutsUp) => {
    withIdleMedia();
    await drawn(<ShowModeView />, patch);
    const button = idleSwitch()!;
    expect(button.textContent).toBe(label);
    expect(button.getAttribute("aria-pressed")).toBe(String(pressed));
    expect(button.title).toMatch(tooltip);
    expect(button.disabled).toBe(false);
    expect(byTestId("state-pill")).toBe(pill);
    await act(async () => {
      button.click();
      await settle();
    });
    expect(bridge.calls.filter(([op]) => op === "idleLoopSet").map(([, args]) => args[0])).toEqual([pressPutsUp]);
  });

  it("is drawn on stage only when the library has idle media", async () => {
    await drawn(<ShowModeView />, { idle: "ready" });
    expect(idleSwitch()).toBeNull();
    expect(byTestId("state-pill")).toBe("Ready for show");
  });

  it("a failed press is told as a refusal on the stage", async () => {
    withIdleMedia();
    bridge = scriptedBridge({
      snapshot: async () => structuredClone(snap as EngineSnapshot),
      librarySnapshot: async () => structuredClone(library),
      idleLoopSet: async () => Promise.reject(new Error("no idle media is playable")),
      watchVideoOutput: async () => () => {},
    });
    setEngineBridge(bridge);
    await drawn(<ShowModeView />);
    await act(async () => {
      idleSwitch()!.click();
      await settle();
    });
    expect(byTestId("stage-rejection")).toBe("Idle loop: no idle media is playable");
  });

  it("Stop stays in reach while a command waits its turn, though the transport still reads idle", async () => {
    await drawn(<BackstageView />);
    const stop = () => (dom.host.querySelector('button[aria-label="Stop"]') as HTMLButtonElement).disabled;
    await act(async () => useEngine.setState({ snapshot: snapshotOf({ context: "idle", index: 0 }), waiting: 0 }));
    expect(stop()).toBe(true);
    await act(async () => useEngine.setState({ waiting: 1 }));
    expect(stop()).toBe(false);
  });

  it("before the engine answers it cannot be pressed; the transport neither, but Panic can", async () => {
    await act(async () =>
      dom.root.render(
        <>
          <BackstageView />
          <IdleSwitch />
        </>,
      ),
    );
    expect(idleSwitch()!.disabled).toBe(true);
    const named = (n: string) => dom.host.querySelector(`button[aria-label="${n}"]`) as HTMLButtonElement;
    expect(["Previous song", "Play", "Stop", "Restart song", "Next song"].map((n) => named(n).disabled)).toEqual([true, true, true, true, true]);
    expect(named("Panic").disabled).toBe(false);
    expect(byTestId("backstage-status")).toBe("Connecting to the engine…");
  });
});

describe("the Backstage header", () => {
  const oneSong: LibraryView = {
    ...emptyLibrary(),
    setlists: [{ id: "sl-1", name: "Encore", notes: "", durationSeconds: 200, isFavorites: false, entries: [line(1, "First Light")] }],
    songs: [song("s-1", "First Light"), song("s-2", "Second Wind"), song("s-3", "Third Rail")],
  };
  const twoSetlists: LibraryView = {
    ...friday(),
    setlists: [...friday().setlists, { id: "sl-2", name: "Empty", notes: "", durationSeconds: 0, isFavorites: false, entries: [] }],
  };

  it.each<[string, LibraryView | null | Error, Partial<EngineSnapshot> | Error, string]>([
    ["an empty library", emptyLibrary(), { setlist: null, song: null, index: null }, "0 setlists · no setlist selected · idle"],
    ["no library open", null, { context: "paused" }, "The library is not open · paused"],
    ["one setlist of one song, among three songs", oneSong, {}, "1 setlist · 1 song in Encore · idle"],
    ["a selected setlist with no lines", twoSetlists, { setlist: "sl-2", index: null }, "2 setlists · 0 songs in Empty · idle"],
    ["a library but no engine yet", friday(), new Error("the engine is not running"), "1 setlist · no setlist selected · connecting…"],
    ["neither", new Error("the engine is not running"), new Error("the engine is not running"), "Connecting to the engine…"],
  ])("%s: %s", async (_, lib, engine, header) => {
    library = lib;
    if (engine instanceof Error) snap = engine;
    await drawn(<BackstageView />, engine instanceof Error ? {} : { mode: "backstage", showMode: false, ...engine });
    expect(byTestId("backstage-status")).toBe(header);
  });

  it("a library the core could not open: its reason in place of \"The library is not open\"", async () => {
    library = null;
    const reason = "could not read show.json: /home/band/.local/share/app.teska.desktop/Library/show.json is not valid project data";
    bridge = scriptedBridge({ snapshot: () => Promise.resolve(snapshotOf({ mode: "backstage" })), librarySnapshot: async () => null, libraryFailure: async () => reason });
    setEngineBridge(bridge);
    await drawn(<BackstageView />, { mode: "backstage", showMode: false });
    expect(byTestId("backstage-status")).toBe(`The library could not be opened: ${reason}`);
    expect(dom.host.textContent).not.toContain("The library is not open");
  });

  it("a library the core could not open: the main area says why in full and where the log is, and nothing that needs a library can be pressed", async () => {
    library = null;
    const reason = "/home/band/.local/share/app.teska.desktop/Library is a link that leads back to itself";
    const log = "/home/band/.local/share/app.teska.desktop/run-logs/00000001710072000000.log";
    bridge = scriptedBridge({
      snapshot: () => Promise.resolve(snapshotOf({ mode: "backstage" })),
      librarySnapshot: async () => null,
      libraryFailure: async () => reason,
      runLog: async () => log,
    });
    setEngineBridge(bridge);
    await drawn(<BackstageView />, { mode: "backstage", showMode: false });
    const closed = byTestId("library-closed");
    expect(closed).toContain("The library could not be opened.");
    expect(closed).toContain(reason);
    expect(closed).toContain(`This run's log is in ${log}.`);
    expect(dom.host.textContent).not.toContain("No setlist is selected");
    const why = `The library could not be opened: ${reason}`;
    const button = (name: string) =>
      [...dom.host.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name)!;
    for (const name of ["Play", "Show", "New", "Import"]) {
      expect(button(name).disabled, name).toBe(true);
      expect(button(name).title, name).toBe(why);
    }
    // Panic and the way back to Backstage stay.
    expect(button("Panic").disabled).toBe(false);
    expect(button("Backstage").disabled).toBe(false);
  });

  it("no library open: no setlist and no song is shown anywhere", async () => {
    library = null;
    await drawn(<BackstageView />, { mode: "backstage", showMode: false });
    expect(dom.host.textContent).not.toMatch(/Friday Set|First Light|\d+ setlists?\b/);
  });
});
