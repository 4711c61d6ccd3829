// @vitest-environment happy-dom
// The main window's shell drawn whole on a scripted core: what each key does, which targets
// excuse it, how a held seek key paces itself, and what is drawn before and without a snapshot.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { useEngine } from "./store/engine";
import { useLibrary } from "./store/library";
import { useDevices } from "./store/devices";
import { useSettings } from "./store/settings";
import { useSectionRequest } from "./store/sections";
import { setEngineBridge } from "./lib/ipc";
import { emptyLibrary, fridaySet, scriptedBridge, settle, snapshotOf, type ScriptedBridge } from "./test/bridge";
import { drawingPerTest } from "./test/dom";
import { memoryStorage, useStorage } from "./test/storage";
import type { EngineSnapshot, LibraryView } from "./types/contracts";

const RATE = 48000;
const s = (seconds: number) => seconds * RATE;

const library: LibraryView = { ...emptyLibrary(), setlists: [fridaySet()] };

let snap: EngineSnapshot;
let snapshotRead: () => Promise<EngineSnapshot>;
let libraryRead: () => Promise<LibraryView | null>;
let bridge: ScriptedBridge;
// Seeks stay on the wire until the test answers them.
let seeksOnWire: Array<{ ok: () => void; fail: () => void }>;
// Every request the add-marker key made: the section strip takes each one at once.
let requests: Array<{ song: string; frame: number }>;
let stopWatchingRequests: () => void;
const lastRequest = () => requests.at(-1) ?? null;

beforeEach(() => {
  useStorage(memoryStorage());
  snap = snapshotOf({ position: s(10), duration: s(200) });
  snapshotRead = async () => structuredClone(snap);
  libraryRead = async () => library;
  seeksOnWire = [];
  bridge = scriptedBridge({
    snapshot: () => snapshotRead(),
    librarySnapshot: () => libraryRead(),
    seek: () => new Promise<void>((ok, fail) => seeksOnWire.push({ ok, fail: () => fail(new Error("seek refused")) })),
    watchVideoOutput: async () => () => {},
    videoOutputSnapshot: async () => ({ separateWindow: true, open: false, display: null, enabled: false, displays: [] }),
  });
  setEngineBridge(bridge);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  useDevices.setState(useDevices.getInitialState(), true);
  useSettings.setState({ theme: "dark", keybindings: {} });
  useSectionRequest.setState({ requested: null });
  requests = [];
  stopWatchingRequests = useSectionRequest.subscribe((state) => {
    if (state.requested) requests.push(state.requested);
  });
});

afterEach(() => {
  stopWatchingRequests();
  vi.useRealTimers();
});

const dom = drawingPerTest();

async function drawShell() {
  await act(async () => {
    dom.root.render(<App />);
    await settle();
  });
  bridge.calls.length = 0;
}

/** The commands and seeks the shell sent, in order; snapshot reads and the like left out. */
const sent = () =>
  bridge.calls.flatMap(([op, args]): string[] => {
    if (op === "dispatch") return [(args[0] as { type: string }).type];
    if (op === "seek") return [`seek ${(args[0] as number) / RATE}s`];
    return [];
  });

interface Press {
  on?: Element;
  repeat?: boolean;
  shiftKey?: boolean;
}

/** One key press aimed at an element (the page itself by default); answers whether its default was cancelled. */
async function press(key: string, { on = document.body, repeat = false, shiftKey = false }: Press = {}) {
  const code = key === " " ? "Space" : key.startsWith("Arrow") ? key : `Key${key.toUpperCase()}`;
  const event = new KeyboardEvent("keydown", { key, code, repeat, shiftKey, bubbles: true, cancelable: true });
  await act(async () => {
    on.dispatchEvent(event);
    await settle();
  });
  return event.defaultPrevented;
}

function element(html: string) {
  const host = document.createElement("div");
  host.innerHTML = html;
  dom.host.append(host);
  return host.firstElementChild!;
}

async function withSnapshot(patch: Partial<EngineSnapshot>) {
  snap = { ...snap, ...patch };
  await act(() => useEngine.getState().refresh());
  bridge.calls.length = 0;
}

describe("the shortcuts, pressed with the focus on the page", () => {
  it.each<[string, Partial<EngineSnapshot>, string, string[], boolean]>([
    ["Space while idle plays", {}, " ", ["Play"], true],
    ["Space while playing pauses", { context: "playing" }, " ", ["Pause"], true],
    ["R goes back to the top and leaves playing alone", { context: "playing" }, "r", ["seek 0s"], true],
    ["R with no song selected does nothing", { song: null, index: null }, "r", [], false],
    ["C toggles the click", {}, "c", ["ToggleClick"], true],
    ["Down goes to the next song", {}, "ArrowDown", ["NextSong"], true],
    ["Up goes to the previous song", { index: 1 }, "ArrowUp", ["PreviousSong"], true],
    ["Right seeks 5 s on", {}, "ArrowRight", ["seek 15s"], true],
    ["Left seeks 5 s back", {}, "ArrowLeft", ["seek 5s"], true],
    ["Right with no song selected does nothing", { song: null, index: null }, "ArrowRight", [], false],
    ["M sends nothing to the core", {}, "m", [], true],
  ])("%s", async (_, patch, key, commands, prevented) => {
    await drawShell();
    await withSnapshot(patch);
    expect(await press(key)).toBe(prevented);
    expect(sent()).toEqual(commands);
  });

  it.each<[string, Partial<EngineSnapshot>, { song: string; frame: number } | null]>([
    ["in Backstage, M asks the section strip for a marker where the song is", { position: s(42) }, { song: "s-1", frame: s(42) }],
    ["on stage, M does nothing and keeps its default", { mode: "show", showMode: true }, null],
    ["with no song, M does nothing", { song: null, index: null }, null],
  ])("%s", async (_, patch, request) => {
    await drawShell();
    await withSnapshot(patch);
    expect(await press("m")).toBe(request !== null);
    expect(lastRequest()).toEqual(request);
  });

  it("a key held down acts once, whatever its action; only the seek keys repeat", async () => {
    await drawShell();
    for (const key of [" ", "r", "c", "m", "ArrowDown", "ArrowUp"]) {
      await press(key);
      for (let i = 0; i < 4; i++) await press(key, { repeat: true });
      seeksOnWire.splice(0).forEach((w) => w.ok());
    }
    expect(sent()).toEqual(["Play", "seek 0s", "ToggleClick", "NextSong", "PreviousSong"]);
  });

  it("reads the binding at each press: a new key works at once and the old one stops", async () => {
    await drawShell();
    await act(() => useSettings.getState().setKeybinding("nextSong", "J"));
    bridge.calls.length = 0;
    expect(await press("ArrowDown")).toBe(false);
    expect(await press("j")).toBe(true);
    expect(sent()).toEqual(["NextSong"]);
  });

  it("a key given to two actions does both", async () => {
    await drawShell();
    useSettings.setState({ keybindings: { toggleMetronome: "Down" } });
    await press("ArrowDown");
    expect(sent().sort()).toEqual(["NextSong", "ToggleClick"]);
  });

  it("the shell gone, no key does anything", async () => {
    await drawShell();
    await act(async () => dom.root.render(null));
    for (const key of [" ", "r", "c", "m", "ArrowRight", "ArrowDown"]) expect(await press(key)).toBe(false);
    expect(sent()).toEqual([]);
    expect(lastRequest()).toBeNull();
  });
});

describe("targets that keep their own keys", () => {
  const fields = ['<input type="text">', "<textarea></textarea>", '<div contenteditable="true"></div>'];

  it.each(fields)("nothing typed into %s is a shortcut", async (html) => {
    await drawShell();
    const field = element(html);
    for (const key of [" ", "r", "m", "c", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]) {
      expect(await press(key, { on: field }), key).toBe(false);
    }
    expect(sent()).toEqual([]);
    expect(lastRequest()).toBeNull();
  });

  it.each(['<input type="range">', "<select><option>a</option></select>", '<div role="slider" tabindex="0"></div>'])(
    "the arrows on %s move that control only",
    async (html) => {
      await drawShell();
      const control = element(html);
      for (const key of ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]) {
        expect(await press(key, { on: control }), key).toBe(false);
      }
      expect(sent()).toEqual([]);
    },
  );

  it("a focused button keeps Space for itself, but not the arrows", async () => {
    await drawShell();
    for (const html of ["<button>Guide</button>", '<div role="button" tabindex="0">Guide</div>']) {
      const button = element(html);
      expect(await press(" ", { on: button })).toBe(false);
      expect(await press("ArrowDown", { on: button })).toBe(true);
    }
    expect(sent()).toEqual(["NextSong", "NextSong"]);
  });

  it("the button keeps Space when play/pause is on Space with a modifier too", async () => {
    await drawShell();
    useSettings.setState({ keybindings: { playPause: "Shift+Space" } });
    const button = element("<button>Guide</button>");
    expect(await press(" ", { on: button, shiftKey: true })).toBe(false);
    expect(await press(" ", { shiftKey: true })).toBe(true);
    expect(sent()).toEqual(["Play"]);
  });

  it.each<[string, string[], { song: string; frame: number } | null]>([
    ["restartTrack", ["seek 0s"], null],
    ["toggleMetronome", ["ToggleClick"], null],
    ["addMarker", [], { song: "s-1", frame: s(10) }],
  ])("another action put on Space still fires on a focused button: %s", async (action, commands, request) => {
    await drawShell();
    useSettings.setState({ keybindings: { playPause: "P", [action]: "Space" } });
    expect(await press(" ", { on: element("<button>Guide</button>") })).toBe(true);
    expect(sent()).toEqual(commands);
    expect(lastRequest()).toEqual(request);
  });
});

describe("a held seek key", () => {
  async function answerSeek(ok = true) {
    const seek = seeksOnWire.shift()!;
    await act(async () => {
      if (ok) seek.ok();
      else seek.fail();
      await vi.advanceTimersByTimeAsync(0);
    });
  }
  const later = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

  async function drawWithFakeClock() {
    await drawShell();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  }
  // Presses while faked timers hold settle() still: dispatch and let promises run.
  async function key(k: string, repeat = false) {
    const event = new KeyboardEvent("keydown", { key: k, code: k, repeat, bubbles: true, cancelable: true });
    await act(async () => {
      document.body.dispatchEvent(event);
      await vi.advanceTimersByTimeAsync(0);
    });
    return event.defaultPrevented;
  }

  it("sends one seek at a time, each counting from where the last one aimed", async () => {
    await drawWithFakeClock();
    expect(await key("ArrowRight")).toBe(true);
    // Repeats while the first seek is on the wire are dropped, their default still cancelled.
    for (let i = 0; i < 3; i++) expect(await key("ArrowRight", true)).toBe(true);
    expect(sent()).toEqual(["seek 15s"]);
    await answerSeek();
    // The core has not announced a new position yet: the next step counts from 15 s, not 10 s.
    await key("ArrowRight", true);
    expect(sent()).toEqual(["seek 15s", "seek 20s"]);
    await answerSeek();
    await later(400);
    // Each press starts the 500 ms memory again.
    await key("ArrowRight", true);
    await answerSeek();
    await later(400);
    await key("ArrowRight", true);
    expect(sent()).toEqual(["seek 15s", "seek 20s", "seek 25s", "seek 30s"]);
    await answerSeek();
    // Half a second without a press: the next one counts from the position the core announced.
    await act(async () => {
      bridge.publish(1, { type: "PlaybackPositionChanged", songId: "s-1", position: s(24), duration: s(200) });
      await vi.advanceTimersByTimeAsync(499);
    });
    await key("ArrowRight");
    expect(sent().at(-1)).toBe("seek 35s");
    await answerSeek();
    await later(500);
    await key("ArrowLeft");
    expect(sent().at(-1)).toBe("seek 19s");
    await answerSeek();
    expect(seeksOnWire).toEqual([]);
  });

  it("forgets where a burst aimed once the song restarts or changes", async () => {
    await drawWithFakeClock();
    await key("ArrowRight");
    await answerSeek();
    await key("r");
    await answerSeek();
    // Within the 500 ms: from the top, where the restart put the song.
    await act(async () => {
      bridge.publish(1, { type: "PlaybackPositionChanged", songId: "s-1", position: 0, duration: s(200) });
      await vi.advanceTimersByTimeAsync(0);
    });
    await key("ArrowRight");
    await answerSeek();
    expect(sent()).toEqual(["seek 15s", "seek 0s", "seek 5s"]);
    // Another song within the 500 ms: from its own position, never the last song's aim.
    await withSnapshot({ song: "s-2", position: s(60) });
    await key("ArrowRight");
    expect(sent()).toEqual(["seek 65s"]);
  });

  it("a seek that fails frees the key for the next press", async () => {
    await drawWithFakeClock();
    await key("ArrowLeft");
    await answerSeek(false);
    await key("ArrowLeft", true);
    expect(sent()).toEqual(["seek 5s", "seek 0s"]);
  });

  it.each<[string, Partial<EngineSnapshot>, string, string[]]>([
    ["forward stops at the end of the song", { position: s(197) }, "ArrowRight", ["seek 200s"]],
    ["backward stops at the top", { position: s(7) }, "ArrowLeft", ["seek 2s", "seek 0s"]],
    ["backward at the top sends nothing", { position: 0 }, "ArrowLeft", []],
    ["forward at the end sends nothing", { position: s(200) }, "ArrowRight", []],
  ])("%s", async (_, patch, k, seeks) => {
    await drawShell();
    await withSnapshot(patch);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    for (let i = 0; i < 5; i++) {
      await key(k, i > 0);
      if (seeksOnWire.length > 0) await answerSeek();
    }
    expect(sent()).toEqual(seeks);
  });

  it("a press that aims nowhere leaves no seek in flight", async () => {
    await drawShell();
    await withSnapshot({ position: 0 });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await key("ArrowLeft");
    await key("ArrowRight", true);
    expect(sent()).toEqual(["seek 5s"]);
  });
});

describe("before and without a snapshot", () => {
  it("draws nothing until the first read answers, then Backstage", async () => {
    let answer!: () => void;
    const answered = new Promise<void>((r) => (answer = r));
    snapshotRead = async () => {
      await answered;
      return structuredClone(snap);
    };
    await act(async () => {
      dom.root.render(<App />);
      await settle();
    });
    expect(dom.host.innerHTML).toBe("");
    // No song is known yet: the song keys send nothing.
    for (const key of ["r", "m", "ArrowRight", "ArrowLeft"]) expect(await press(key)).toBe(false);
    expect(sent()).toEqual([]);
    await act(async () => {
      answer();
      await settle();
    });
    expect(dom.host.querySelector("[data-testid=backstage-status]")?.textContent).toBe("1 setlist · 3 songs in Friday Set · idle");
  });

  it.each<[string, boolean, string]>([
    ["with the library read", true, "1 setlist · no setlist selected · connecting…"],
    ["with no library either", false, "Connecting to the engine…"],
  ])("a core that cannot be reached gives Backstage at once, %s", async (_, libraryAnswers, header) => {
    snapshotRead = async () => {
      throw new Error("the engine is not running");
    };
    if (!libraryAnswers) libraryRead = async () => Promise.reject(new Error("the engine is not running"));
    await drawShell();
    expect(dom.host.querySelector("[data-testid=backstage-status]")?.textContent).toBe(header);
    const status = dom.host.querySelector("[role=status]")!;
    expect(status.textContent).toContain("Enginethe engine is not running");
    expect(status.textContent).toContain("Audiounknown");
    const button = (name: string) => dom.host.querySelector(`button[aria-label="${name}"]`) as HTMLButtonElement;
    expect(["Previous song", "Play", "Stop", "Restart song", "Next song"].map((n) => button(n).disabled)).toEqual([true, true, true, true, true]);
    expect(button("Panic").disabled).toBe(false);
    // A key pressed now has no song to act on and sends nothing it could not.
    await press("r");
    await press("ArrowRight");
    expect(sent()).toEqual([]);
  });
});
