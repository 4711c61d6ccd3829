// A scripted bridge for store tests: every operation answers from a table the test can change,
// records its calls, and the test publishes envelopes to the store's subscription by hand.
import { vi } from "vitest";
import type { EngineBridge } from "../lib/ipc";
import { lineView } from "../lib/sample";
import type { EngineSnapshot, Event, EventEnvelope, LibraryView, OutputsView, SetlistView } from "../types/contracts";

export function snapshotOf(patch: Partial<EngineSnapshot> = {}): EngineSnapshot {
  return {
    context: "idle",
    showMode: false,
    mode: "backstage",
    setlist: "sl-1",
    song: "s-1",
    nextSong: "s-2",
    index: 0,
    length: 3,
    position: 0,
    duration: 9600000,
    sampleRate: 48000,
    tracks: { backing: true, click: true, guide: true },
    features: {},
    soundServer: "connected",
    outsideLevels: [],
    outputs: [],
    routing: [],
    audioBackend: "sondo",
    midiBackend: "jack",
    underruns: 0,
    volume: 1,
    trackVolumes: { backing: 1, click: 1, guide: 1 },
    idle: "down",
    idlePress: "ready",
    ...patch,
  };
}

/** An outputs view with both mixes unrouted and no interface listed. */
export function outputsOf(patch: Partial<OutputsView> = {}): OutputsView {
  const mix = (m: "pa" | "monitors") => ({ mix: m, device: null, deviceName: null, connected: false, channels: [], reachable: false, problem: null });
  return {
    pa: mix("pa"),
    monitors: mix("monitors"),
    monitorBacking: false,
    monitorClick: true,
    monitorGuide: true,
    stageLayout: null,
    advice: null,
    devices: [],
    problems: ["no audio interface is connected"],
    ...patch,
  };
}

export const emptyLibrary = (): LibraryView => ({
  setlists: [],
  songs: [],
  idleVideo: null,
  idleAudio: null,
  idleAudioLevel: 100,
  problems: [],
});

/** The setlist the view tests play: "Friday Set", three songs of 200 s by "The Band", s-1 to s-3. */
export function fridaySet(durationSeconds = 600): SetlistView {
  return {
    id: "sl-1",
    name: "Friday Set",
    notes: "",
    durationSeconds,
    isFavorites: false,
    entries: ["First Light", "Second Wind", "Third Rail"].map((name, i) =>
      lineView(`e-${i}`, { id: `s-${i + 1}`, name, artist: "The Band", durationSeconds: 200 }),
    ),
  };
}

export interface ScriptedBridge extends EngineBridge {
  calls: Array<[string, unknown[]]>;
  count(op: string): number;
  publish(sequence: number, event: Event | Record<string, unknown>): void;
  deliver(raw: unknown): void;
}

export function scriptedBridge(overrides: Partial<Record<keyof EngineBridge, unknown>> = {}): ScriptedBridge {
  let handler: ((e: EventEnvelope) => void) | null = null;
  const calls: Array<[string, unknown[]]> = [];
  const defaults: Record<string, (...args: unknown[]) => unknown> = {
    snapshot: async () => snapshotOf(),
    dispatch: async () => ({ accepted: true }),
    subscribe: async (h: unknown) => {
      handler = h as (e: EventEnvelope) => void;
      return () => {
        handler = null;
      };
    },
    librarySnapshot: async () => emptyLibrary(),
    outputs: async () => outputsOf(),
    controllerMapping: async () => [],
    controllerLearnState: async () => ({ state: "idle" }),
    controllerConfirmPanic: async () => false,
    devices: async () => [],
    bluetoothScanState: async () => ({ scanning: false, heard: [], error: null }),
    idleLoopSet: async () => "ready",
    appSettings: async () => ({ theme: "dark", keybindings: {} }),
    unsavedChanges: async () => [],
    mediaNotSaved: async () => [],
    videoOutputSnapshot: async () => ({ separateWindow: true, open: false, display: null, enabled: false, displays: [] }),
  };
  const target: Record<string, unknown> = { kind: "desktop", dropsHandledByCore: true };
  const bridge = new Proxy(target, {
    get(t, prop: string) {
      if (prop in t) return t[prop];
      if (prop === "calls") return calls;
      if (prop === "count") return (op: string) => calls.filter((c) => c[0] === op).length;
      if (prop === "publish") return (sequence: number, event: Event) => handler?.({ sequence, at: 0, event });
      if (prop === "deliver") return (raw: unknown) => handler?.(raw as EventEnvelope);
      if (prop === "then") return undefined;
      const impl = (overrides[prop as keyof EngineBridge] as ((...a: unknown[]) => unknown) | undefined) ?? defaults[prop] ?? (async () => null);
      return vi.fn((...args: unknown[]) => {
        calls.push([prop, args]);
        return impl(...args);
      });
    },
  });
  return bridge as unknown as ScriptedBridge;
}

/** Lets every promise that is already settled run its continuations. */
export const settle = () => new Promise((r) => setTimeout(r, 0));
