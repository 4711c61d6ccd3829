import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { REREAD_EVERY_MS, isBoringRejection, needsRereading, patchSnapshot, useEngine } from "./engine";
import { useLibrary } from "./library";
import { useOutputs } from "./outputs";
import { useControllers } from "./controllers";
import { useDevices } from "./devices";
import { remainingSeconds } from "./selection";
import { setEngineBridge } from "../lib/ipc";
import { scriptedBridge, settle, snapshotOf, type ScriptedBridge } from "../test/bridge";
import type { EngineSnapshot } from "../types/contracts";

const position = (p: number) => ({ type: "PlaybackPositionChanged", songId: "s-1", position: p, duration: 9600000 });
const READS = ["snapshot", "librarySnapshot", "outputs", "controllerMapping", "devices"] as const;
const reads = (b: ScriptedBridge) => READS.map((op) => b.count(op));

function reset() {
  for (const store of [useEngine, useLibrary, useOutputs, useControllers, useDevices] as const) {
    (store as { setState: (s: unknown, replace: boolean) => void }).setState(store.getInitialState(), true);
  }
}

// Every subscription a test made ends with it, as a window's does when it closes.
let disconnects: Array<() => void> = [];

async function connected(overrides = {}) {
  const bridge = scriptedBridge(overrides);
  setEngineBridge(bridge);
  disconnects.push(await useEngine.getState().connect());
  await settle();
  return bridge;
}

beforeEach(reset);
afterEach(() => {
  for (const disconnect of disconnects) disconnect();
  disconnects = [];
  vi.useRealTimers();
});

describe("connecting", () => {
  it("subscribes before the first reads, then reads every store once", async () => {
    const bridge = await connected();
    expect(bridge.calls[0][0]).toBe("subscribe");
    expect(reads(bridge)).toEqual([1, 1, 1, 1, 1]);
    expect(useEngine.getState()).toMatchObject({ connected: true, error: null, linkError: null });
  });

  it("a subscription that cannot be made fails before any read and leaves its text", async () => {
    const bridge = scriptedBridge({ subscribe: () => Promise.reject("the event channel is not ready") });
    setEngineBridge(bridge);
    await expect(useEngine.getState().connect()).rejects.toBe("the event channel is not ready");
    expect(reads(bridge)).toEqual([0, 0, 0, 0, 0]);
    expect(useEngine.getState()).toMatchObject({ snapshot: null, error: null, linkError: "the event channel is not ready" });
  });

  it("a first read that fails leaves the text and no snapshot", async () => {
    await connected({ snapshot: () => Promise.reject("the core is not answering") });
    expect(useEngine.getState()).toMatchObject({ snapshot: null, error: "the core is not answering", connected: false });
  });
});

describe("gaps in the sequence", () => {
  it.each([
    ["5, 6, 8: the third follows a gap", [5, 6, 8], [0, 0, 1]],
    ["5, 3: the numbering went back", [5, 3], [0, 1]],
    ["the first envelope never follows a gap", [41], [0]],
    ["a steady run", [0, 1, 2, 3], [0, 0, 0, 0]],
  ])("%s", async (_name, sequences, gaps) => {
    const bridge = await connected();
    for (let i = 0; i < sequences.length; i++) {
      const before = reads(bridge);
      bridge.publish(sequences[i], position(100 * i));
      await settle();
      // A position event asks for no read of its own, so every read here is the gap's.
      expect(reads(bridge)).toEqual(before.map((n) => n + gaps[i]));
    }
  });

  it("after a gap every store reads once, the reads the event asks for included", async () => {
    const bridge = await connected();
    bridge.publish(5, { type: "ProjectChanged" });
    await settle();
    const before = reads(bridge);
    bridge.publish(9, { type: "ProjectChanged" });
    await settle();
    expect(reads(bridge)).toEqual(before.map((n) => n + 1));
  });
});

describe("which events read what", () => {
  it.each([
    ["PlaybackPositionChanged", [0, 0, 0, 0, 0]],
    ["MetronomeBeat", [0, 0, 0, 0, 0]],
    ["TimelineCueReached", [0, 0, 0, 0, 0]],
    ["SongSelected", [1, 0, 1, 0, 0]],
    ["ProjectChanged", [1, 1, 1, 1, 1]],
    ["ControllerMappingChanged", [1, 0, 0, 1, 0]],
    ["DevicesChanged", [0, 0, 0, 0, 1]],
    ["OutputChanged", [1, 0, 1, 0, 0]],
    ["ShowModeEntered", [1, 0, 0, 0, 0]],
    ["NoSuchEvent", [0, 0, 0, 0, 0]],
  ])("%s reads %j", async (type, expected) => {
    const bridge = await connected();
    bridge.publish(0, { type, songId: "s-1", index: 0, role: "click", beat: 1, bpm: 120 });
    await settle();
    expect(reads(bridge)).toEqual([1, 1, 1, 1, 1].map((n, i) => n + expected[i]));
  });
});

describe("values written into the snapshot", () => {
  const base = snapshotOf({ context: "playing", position: 4800 });
  it.each<[Record<string, unknown>, Partial<EngineSnapshot>]>([
    [{ type: "PlaybackPositionChanged", position: 96000, duration: 480000 }, { position: 96000, duration: 480000 }],
    [{ type: "PlaybackStopped", songId: "s-1" }, { context: "idle", position: 0 }],
    [{ type: "PlaybackPaused", songId: "s-1", position: 1234 }, { context: "paused", position: 1234 }],
    [{ type: "PlaybackResumed", songId: "s-1", position: 1 }, { context: "playing", position: 4800 }],
    [{ type: "SongFinished", songId: "s-1" }, { context: "finished" }],
    [{ type: "IdleLoopChanged", idle: "held" }, { idle: "held" }],
    [{ type: "IdleLoopChanged", idle: "sideways" }, {}],
    [{ type: "PlaybackPositionChanged" }, {}],
  ])("%j writes %j", (event, written) => {
    expect(patchSnapshot(base, event)).toEqual({ ...base, ...written });
  });

  it("a position event shares every other member, so the mixer is not redrawn", () => {
    const next = patchSnapshot(base, { type: "PlaybackPositionChanged", position: 1, duration: 2 })!;
    expect(next).not.toBe(base);
    expect(next.tracks).toBe(base.tracks);
    expect(next.trackVolumes).toBe(base.trackVolumes);
    expect(next.features).toBe(base.features);
  });

  it("PlaybackStopped sets idle and 0 before any read answers; nothing is written without a snapshot", async () => {
    let answer: (s: EngineSnapshot) => void = () => {};
    const bridge = await connected();
    useEngine.setState({ snapshot: snapshotOf({ context: "playing", position: 5000 }) });
    setEngineBridge(scriptedBridge({ snapshot: () => new Promise((r) => (answer = r)) }));
    bridge.publish(0, { type: "PlaybackStopped", songId: "s-1" });
    expect(useEngine.getState().snapshot).toMatchObject({ context: "idle", position: 0 });
    answer(snapshotOf());
    await settle();

    useEngine.setState({ snapshot: null });
    const quiet = scriptedBridge();
    setEngineBridge(quiet);
    bridge.publish(1, position(5));
    await settle();
    expect(useEngine.getState().snapshot).toBeNull();
    expect(quiet.count("snapshot")).toBe(0);
  });
});

describe("messages that only events carry", () => {
  it("keeps a lost interface through a null device, clears it on a named one", async () => {
    const bridge = await connected();
    bridge.publish(0, { type: "AudioDeviceLost", device: "UMC204HD" });
    bridge.publish(1, { type: "AudioDeviceChanged", device: null });
    expect(useEngine.getState().deviceLost).toBe("UMC204HD");
    bridge.publish(2, { type: "AudioDeviceChanged", device: "Built-in" });
    expect(useEngine.getState().deviceLost).toBeNull();
  });

  it.each([
    [{ type: "RecoveryCompleted", restored: false }, { restored: false, reason: null }],
    [{ type: "RecoveryCompleted", restored: true }, { restored: true, reason: null }],
    [{ type: "RecoveryFailed", reason: "the snapshot is damaged" }, { restored: false, reason: "the snapshot is damaged" }],
  ])("%j gives recovery %j", async (event, recovery) => {
    const bridge = await connected();
    bridge.publish(0, event);
    expect(useEngine.getState().recovery).toEqual(recovery);
  });

  it.each([
    ["NextSong", "position 3 is past the end of the setlist (3 songs)", false],
    ["PreviousSong", "position -1 is past the end of the setlist (3 songs)", false],
    ["Pause", "Pause is not available while idle", true],
    ["NextSong", "audio: no audio interface is connected", true],
    ["Add audio", "skipped notes.txt", true],
  ])("a refused %s (%s) is shown: %s", async (command, reason, shown) => {
    expect(isBoringRejection(command, reason)).toBe(!shown);
    const bridge = await connected();
    bridge.publish(0, { type: "CommandRejected", command, reason });
    expect(useEngine.getState().lastRejection).toEqual(shown ? { command, reason } : null);
  });

  it("ignores what it cannot read, and never throws on it", async () => {
    const bridge = await connected();
    useEngine.setState({ snapshot: snapshotOf() });
    const before = useEngine.getState();
    for (const raw of [null, 7, "x", [], { event: 3 }, { sequence: "a", event: { type: 9 } }, { event: { type: "NoSuchEvent" } }]) {
      expect(() => bridge.deliver(raw)).not.toThrow();
    }
    await settle();
    expect(reads(bridge)).toEqual([1, 1, 1, 1, 1]);
    const after = useEngine.getState();
    expect(Object.keys(after).filter((k) => (after as never)[k] !== (before as never)[k])).toEqual([]);
    // A known event with a field missing reads the field as absent.
    bridge.deliver({ event: { type: "AudioDeviceLost" } });
    bridge.deliver({ event: { type: "CommandRejected" } });
    expect(useEngine.getState()).toMatchObject({ deviceLost: null, lastRejection: { command: "", reason: "" } });
  });
});

describe("reading the snapshot", () => {
  it("keeps one read on the wire and follows it with one more, so a stale answer never stays", async () => {
    const answers: Array<(s: EngineSnapshot) => void> = [];
    const bridge = scriptedBridge({ snapshot: () => new Promise((r) => answers.push(r)) });
    setEngineBridge(bridge);
    const first = useEngine.getState().refresh();
    const joined = [useEngine.getState().refresh(), useEngine.getState().refresh(), useEngine.getState().refresh()];
    expect(answers.length).toBe(1);
    answers[0](snapshotOf({ context: "playing" }));
    await settle();
    expect(answers.length).toBe(2);
    let resolved = false;
    void Promise.all([first, ...joined]).then(() => (resolved = true));
    await settle();
    expect(resolved).toBe(false);
    answers[1](snapshotOf({ context: "idle" }));
    await Promise.all([first, ...joined]);
    expect(bridge.count("snapshot")).toBe(2);
    expect(useEngine.getState().snapshot?.context).toBe("idle");
  });

  it("a read that finds nothing new redraws nothing; one that does shares what did not change", async () => {
    let answer = snapshotOf({ features: { controllers: { state: "unavailable", reason: "JACK is not running" } } });
    setEngineBridge(scriptedBridge({ snapshot: async () => answer }));
    await useEngine.getState().refresh();
    const held = useEngine.getState().snapshot;
    let told = 0;
    const stop = useEngine.subscribe(() => told++);
    answer = structuredClone(answer);
    await useEngine.getState().refresh();
    expect(told).toBe(0);
    expect(useEngine.getState().snapshot).toBe(held);
    answer = { ...structuredClone(answer), underruns: 2 };
    await useEngine.getState().refresh();
    stop();
    expect(told).toBe(1);
    const now = useEngine.getState().snapshot!;
    expect(now.underruns).toBe(2);
    expect(now.features).toBe(held!.features);
    expect(now.trackVolumes).toBe(held!.trackVolumes);
  });

  it("a failed read keeps the last snapshot and marks the engine unreachable; a good one restores it", async () => {
    let fail = false;
    setEngineBridge(scriptedBridge({ snapshot: async () => (fail ? Promise.reject("gone") : snapshotOf({ volume: 0.5 })) }));
    await useEngine.getState().refresh();
    fail = true;
    await useEngine.getState().refresh();
    expect(useEngine.getState()).toMatchObject({ error: "gone", connected: false, snapshot: { volume: 0.5 } });
    fail = false;
    await useEngine.getState().refresh();
    expect(useEngine.getState()).toMatchObject({ error: null, connected: true });
  });
});

describe("reading again while the core cannot say so", () => {
  const unavailable = { state: "unavailable" as const, reason: "no audio interface is connected" };
  it.each<[string, EngineSnapshot | null, boolean]>([
    ["no snapshot", null, false],
    ["all well", snapshotOf({ features: { audio: { state: "available" }, controllers: { state: "available" } } }), false],
    ["the audio unavailable", snapshotOf({ features: { audio: unavailable } }), true],
    ["MIDI unavailable", snapshotOf({ features: { controllers: unavailable } }), true],
    // Bluetooth and the rest are found at start-up only; a read would show nothing new.
    ["Bluetooth unavailable", snapshotOf({ features: { devices: unavailable, video: { state: "notImplemented" } } }), false],
    ["the sound server away", snapshotOf({ soundServer: "reconnecting" }), true],
    ["the sound server just back", snapshotOf({ soundServer: "back" }), true],
    ["a stream turned down in the system mixer", snapshotOf({ outsideLevels: [{ output: "PA", muted: false, volume: 0.5 }] }), true],
  ])("%s: read again %s", (_case, snapshot, again) => {
    expect(needsRereading(snapshot)).toBe(again);
  });

  it("reads every two seconds while the sound server is away or just back, and stops once it has settled", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let answer = snapshotOf({ soundServer: "reconnecting" });
    const bridge = await connected({ snapshot: async () => answer });
    const after = async (ms: number) => {
      const before = bridge.count("snapshot");
      await vi.advanceTimersByTimeAsync(ms);
      await settle();
      return bridge.count("snapshot") - before;
    };
    expect(await after(REREAD_EVERY_MS - 1)).toBe(0);
    expect(await after(1)).toBe(1);
    answer = snapshotOf({ soundServer: "back" });
    // Reads the events ask for start no second timer.
    bridge.publish(0, { type: "AudioStreamRecovered" });
    bridge.publish(1, { type: "AudioStreamRecovered" });
    await settle();
    expect(useEngine.getState().snapshot?.soundServer).toBe("back");
    expect(await after(REREAD_EVERY_MS * 3)).toBe(3);
    answer = snapshotOf({ soundServer: "connected" });
    expect(await after(REREAD_EVERY_MS)).toBe(1);
    expect(await after(REREAD_EVERY_MS * 5)).toBe(0);
    // Something going bad again is published, and the reads start again with it.
    answer = snapshotOf({ features: { audio: unavailable } });
    bridge.publish(2, { type: "EngineFault", reason: "the sound server went away" });
    await settle();
    expect(await after(REREAD_EVERY_MS * 2)).toBe(2);
  });

  it("a read that fails keeps reading; the timer ends with the subscription", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let fail = false;
    const bridge = await connected({
      snapshot: async () => (fail ? Promise.reject("the core is not answering") : snapshotOf({ outsideLevels: [{ output: "Monitors", muted: true, volume: 1 }] })),
    });
    fail = true;
    await vi.advanceTimersByTimeAsync(REREAD_EVERY_MS * 2);
    await settle();
    expect(bridge.count("snapshot")).toBe(3);
    expect(useEngine.getState()).toMatchObject({ connected: false, snapshot: { outsideLevels: [{ output: "Monitors" }] } });
    disconnects.pop()!();
    await vi.advanceTimersByTimeAsync(REREAD_EVERY_MS * 5);
    await settle();
    expect(bridge.count("snapshot")).toBe(3);
    // A read after the window stopped following starts nothing.
    fail = false;
    await useEngine.getState().refresh();
    await vi.advanceTimersByTimeAsync(REREAD_EVERY_MS * 5);
    expect(bridge.count("snapshot")).toBe(4);
  });

  it("a core that does not report on the sound server reads as one that never lost it, and is not read again", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { soundServer: _server, outsideLevels: _levels, ...older } = snapshotOf();
    const bridge = await connected({ snapshot: async () => older });
    expect(useEngine.getState().snapshot).toMatchObject({ soundServer: "connected", outsideLevels: [] });
    await vi.advanceTimersByTimeAsync(REREAD_EVERY_MS * 3);
    expect(bridge.count("snapshot")).toBe(1);
  });
});

describe("sending commands", () => {
  it("records a refusal, then reads the snapshot", async () => {
    const bridge = scriptedBridge({ dispatch: async () => ({ accepted: false, reason: "Pause is not available while idle" }) });
    setEngineBridge(bridge);
    await useEngine.getState().dispatch({ type: "Pause" });
    expect(useEngine.getState().lastRejection).toEqual({ command: "Pause", reason: "Pause is not available while idle" });
    expect(bridge.count("snapshot")).toBe(1);
  });

  it("shows a failed call as the store's error until a read succeeds", async () => {
    let readOk = false;
    setEngineBridge(
      scriptedBridge({
        dispatch: () => Promise.reject("invalid args `command` for command `engine_dispatch`: bad"),
        snapshot: async () => (readOk ? snapshotOf() : Promise.reject("the core is not answering")),
      }),
    );
    await useEngine.getState().dispatch({ type: "Play" });
    expect(useEngine.getState().error).toBe("the core is not answering");
    readOk = true;
    await useEngine.getState().dispatch({ type: "Play" });
    expect(useEngine.getState().error).toBeNull();
  });

  it.each([
    ["a select the core took", 2, ["SelectSongAt", "Play"]],
    ["a refused select", 0, ["SelectSongAt"]],
  ])("playSongAt after %s", async (_name, indexAfter, sent) => {
    const bridge = scriptedBridge({ snapshot: async () => snapshotOf({ index: indexAfter }) });
    setEngineBridge(bridge);
    await useEngine.getState().playSongAt(2);
    expect(bridge.calls.filter((c) => c[0] === "dispatch").map((c) => (c[1][0] as { type: string }).type)).toEqual(sent);
  });

  it("a select that waited its turn is followed by no Play once a Stop or Panic was pressed meanwhile", async () => {
    for (const halt of ["Stop", "Panic"] as const) {
      reset();
      let answerSelect: (o: { accepted: boolean }) => void = () => {};
      const bridge = scriptedBridge({
        snapshot: async () => snapshotOf({ index: 2 }),
        dispatch: (command: { type: string }) =>
          command.type === "SelectSongAt" ? new Promise((r) => (answerSelect = r)) : Promise.resolve({ accepted: true }),
      });
      setEngineBridge(bridge);
      const playing = useEngine.getState().playSongAt(2);
      await settle();
      expect(useEngine.getState().waiting).toBe(1);
      await useEngine.getState().dispatch({ type: halt });
      answerSelect({ accepted: true });
      await playing;
      expect(useEngine.getState().waiting).toBe(0);
      expect(bridge.calls.filter((c) => c[0] === "dispatch").map((c) => (c[1][0] as { type: string }).type)).toEqual([
        "SelectSongAt",
        halt,
      ]);
    }
  });

  it.each([
    [true, "Idle loop"],
    [false, "Take the idle loop down"],
  ])("a failed idle switch (up %s) is shown as a refusal of %s", async (up, command) => {
    setEngineBridge(scriptedBridge({ idleLoopSet: () => Promise.reject("the show could not be stopped") }));
    await useEngine.getState().setIdle(up);
    expect(useEngine.getState().lastRejection).toEqual({ command, reason: "the show could not be stopped" });
  });

  it("Reconnect takes the message away at once and reloads the audio", async () => {
    const bridge = scriptedBridge();
    setEngineBridge(bridge);
    useEngine.setState({ deviceLost: "UMC204HD" });
    const pending = useEngine.getState().reconnectAudio();
    expect(useEngine.getState().deviceLost).toBeNull();
    await pending;
    expect(bridge.calls.find((c) => c[0] === "dispatch")?.[1][0]).toEqual({ type: "ReloadAudio" });
  });
});

describe("remainingSeconds", () => {
  const lines = (...d: Array<number | null>) => d.map((durationSeconds) => ({ durationSeconds }));
  it.each([
    [lines(200, 180, 240), 1, 420],
    [lines(200, 180, null), 1, null],
    [lines(null, 180, 240), 1, 420],
    [lines(200, 180, 240), 3, 0],
    [lines(200, 180, 240), -2, 620],
    [lines(), 0, 0],
  ])("%j from line %s is %s", (entries, from, left) => {
    expect(remainingSeconds(entries, from)).toBe(left);
  });
});
