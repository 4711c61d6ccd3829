// The page's mirror of the engine: the core's snapshot plus the few messages only events carry.
// It is the one place that follows the core's event stream, and it decides, for every event,
// which stores read their state again. Events are notifications; the snapshot is the truth.
import { create } from "zustand";
import type { Command, EngineSnapshot, EventEnvelope, IdleLoop } from "../types/contracts";
import { engineBridge, type Unsubscribe } from "../lib/ipc";
import { failureText } from "../lib/utils";
import { checked } from "../lib/answers";
import { useLibrary } from "./library";
import { useOutputs } from "./outputs";
import { useControllers } from "./controllers";
import { touchesDevices, useDevices } from "./devices";
import { useSaves } from "./saves";

export interface Rejection {
  command: string;
  reason: string;
}

export interface Recovery {
  restored: boolean;
  reason: string | null;
}

export interface EngineState {
  snapshot: EngineSnapshot | null;
  error: string | null;
  connected: boolean;
  lastRejection: Rejection | null;
  recovery: Recovery | null;
  deviceLost: string | null;
  /** Why following the core's events failed; the shell shows it and tries again. */
  linkError: string | null;
  /**
   * The musician's commands sent and not yet answered. The core carries the transport's commands
   * out in their turn, so a Play may still be opening its song (on a sound server that hangs, for
   * seconds) while the transport reads idle: Stop stays in reach then.
   */
  waiting: number;
  /** Stops and Panics sent from this page: a step that waited for an answer goes on only if none came meanwhile. */
  halts: number;

  connect(): Promise<Unsubscribe>;
  refresh(): Promise<void>;
  dispatch(command: Command): Promise<void>;
  playSongAt(index: number): Promise<void>;
  setIdle(up: boolean): Promise<void>;
  reconnectAudio(): Promise<void>;
  clearRejection(): void;
  clearRecovery(): void;
}

const KNOWN_EVENTS = new Set([
  "ShowOpened", "ShowClosed", "SetlistSelected", "SongSelected", "SongStarted", "SongFinished",
  "PlaybackPaused", "PlaybackResumed", "PlaybackStopped", "PlaybackPositionChanged", "PreloadCompleted",
  "PreloadFailed", "TrackEnabledChanged", "PracticeLoopChanged", "PlaybackRateChanged", "GuitarRemovalChanged",
  "MetronomeChanged", "PracticeLoopWrapped", "MetronomeBeat", "OutputChanged", "AudioDeviceChanged",
  "AudioDeviceLost", "AudioStreamRecovered", "ControllerConnected", "ControllerDisconnected",
  "MidiLearnStateChanged", "ControllerMappingChanged", "DevicesChanged", "DeviceConnectionChanged",
  "DeviceSignalSent", "DeviceSignalFailed", "BluetoothScanUpdated", "TimelineCueReached", "ShowModeEntered",
  "ShowModeExited", "IdleLoopChanged", "PanicTriggered", "PanicArmed", "CommandRejected", "ProjectChanged",
  "ProjectSaveFailed", "RecoveryCompleted", "RecoveryFailed", "EngineFault", "TrackFileChanged",
]);

// Events that leave the snapshot alone: too frequent to cost a read, carrying their own value,
// or belonging to another store.
const NO_SNAPSHOT_READ = new Set([
  "PlaybackPositionChanged", "MetronomeBeat", "PracticeLoopWrapped", "CommandRejected", "DevicesChanged",
  "DeviceConnectionChanged", "DeviceSignalSent", "DeviceSignalFailed", "BluetoothScanUpdated", "TimelineCueReached",
]);
const LIBRARY_EVENTS = new Set(["ProjectChanged", "ShowOpened", "ShowClosed"]);
const OUTPUT_EVENTS = new Set([
  "OutputChanged", "AudioDeviceChanged", "AudioDeviceLost", "AudioStreamRecovered", "SongSelected",
  "SetlistSelected", "ProjectChanged", "ShowOpened", "ShowClosed",
]);
const CONTROLLER_EVENTS = new Set(["ControllerMappingChanged", "MidiLearnStateChanged", "ProjectChanged", "ShowOpened", "ShowClosed"]);
// A save that failed, and every change (whose save may have written what waited).
const SAVE_EVENTS = new Set(["ProjectSaveFailed", "ProjectChanged", "ShowOpened", "ShowClosed"]);
const IDLE_STATES = new Set<IdleLoop>(["down", "ready", "held", "over"]);

export const needsRefresh = (type: string) => KNOWN_EVENTS.has(type) && !NO_SNAPSHOT_READ.has(type);
export const touchesLibrary = (type: string) => LIBRARY_EVENTS.has(type);
export const touchesOutputs = (type: string) => OUTPUT_EVENTS.has(type);
export const touchesControllers = (type: string) => CONTROLLER_EVENTS.has(type);
export const touchesSaves = (type: string) => SAVE_EVENTS.has(type);

/** How often the snapshot is read again while it shows something that changes without an event, in milliseconds. */
export const REREAD_EVERY_MS = 2000;

const away = (snapshot: EngineSnapshot, feature: "audio" | "controllers") => snapshot.features[feature]?.state === "unavailable";

/**
 * Whether the snapshot shows something the core takes back without an event: audio or MIDI
 * coming back, the sound server settling after it came back, a level set right in the system
 * mixer. The core says when things go bad (EngineFault) and when its outputs reopen
 * (AudioStreamRecovered); the rest is seen only by reading again.
 */
export function needsRereading(snapshot: EngineSnapshot | null): boolean {
  if (!snapshot) return false;
  return away(snapshot, "audio") || away(snapshot, "controllers") || snapshot.soundServer !== "connected" || snapshot.outsideLevels.length > 0;
}

// A core that does not report on the sound server reads as one whose server never went away,
// every stream at full level, and nothing of its routing unheard.
function withServerDefaults(snapshot: EngineSnapshot): EngineSnapshot {
  const partial = snapshot as Partial<Pick<EngineSnapshot, "soundServer" | "outsideLevels" | "outputs" | "routing">>;
  if (
    partial.soundServer !== undefined &&
    partial.outsideLevels !== undefined &&
    partial.outputs !== undefined &&
    partial.routing !== undefined
  )
    return snapshot;
  return {
    ...snapshot,
    soundServer: partial.soundServer ?? "connected",
    outsideLevels: partial.outsideLevels ?? [],
    outputs: partial.outputs ?? [],
    routing: partial.routing ?? [],
  };
}

/**
 * A snapshot read afresh, sharing with the one held every member whose value did not change, so
 * that a read which changes nothing redraws nothing: the held snapshot itself when all is as it was.
 */
export function shareUnchanged(held: EngineSnapshot | null, fresh: EngineSnapshot): EngineSnapshot {
  if (!held) return fresh;
  const before = held as unknown as Record<string, unknown>;
  const now = fresh as unknown as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  let changed = Object.keys(before).length !== Object.keys(now).length;
  for (const key of Object.keys(now)) {
    const was = before[key];
    const is = now[key];
    const same = was === is || (typeof is === "object" && is !== null && JSON.stringify(was) === JSON.stringify(is));
    out[key] = same ? was : is;
    if (!same) changed = true;
  }
  return changed ? (out as unknown as EngineSnapshot) : held;
}

/** Refusals not worth showing: a Next or Previous past the ends of the set is a position nobody asked for. */
export function isBoringRejection(command: string, reason: string): boolean {
  return (command === "NextSong" || command === "PreviousSong") && reason.includes("past the end of the setlist");
}

const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const text = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);

/**
 * The event values written into the held snapshot: the only exceptions to "an event makes the
 * store read again". Each value is the core's own; nothing is computed. A new snapshot shares
 * every other member with the old one, so views that select them are not redrawn.
 */
export function patchSnapshot(snapshot: EngineSnapshot | null, event: Record<string, unknown>): EngineSnapshot | null {
  if (!snapshot) return snapshot;
  switch (event.type) {
    case "PlaybackPositionChanged": {
      const position = num(event.position);
      const duration = num(event.duration);
      if (position === undefined && duration === undefined) return snapshot;
      return { ...snapshot, position: position ?? snapshot.position, duration: duration ?? snapshot.duration };
    }
    case "SongStarted":
    case "PlaybackResumed":
      return { ...snapshot, context: "playing" };
    case "PlaybackPaused":
      return { ...snapshot, context: "paused", position: num(event.position) ?? snapshot.position };
    case "PlaybackStopped":
      return { ...snapshot, context: "idle", position: 0 };
    case "SongFinished":
      return { ...snapshot, context: "finished" };
    case "IdleLoopChanged": {
      const idle = event.idle as IdleLoop;
      return IDLE_STATES.has(idle) ? { ...snapshot, idle } : snapshot;
    }
    default:
      return snapshot;
  }
}

// The snapshot read on the wire, outside the store: no view draws it, and a store field would
// notify every subscriber twice per read.
let inFlight: Promise<void> | null = null;
let readAgain = false;
// The sequence baseline of this window's subscription; null until its first envelope.
let baseline: number | null = null;
// The subscriptions connect() made and that are not yet ended: the snapshot is read again on a
// timer only while the store follows the core.
const following = new Set<object>();
let rereading: ReturnType<typeof setInterval> | null = null;

/** Starts or stops the timed reads, as the snapshot last read asks. At most one timer runs. */
function rereadWhile(wanted: boolean) {
  if (wanted && following.size > 0) {
    rereading ??= setInterval(() => void useEngine.getState().refresh(), REREAD_EVERY_MS);
  } else if (rereading !== null) {
    clearInterval(rereading);
    rereading = null;
  }
}

export const useEngine = create<EngineState>()((set, get) => {
  function applyEnvelope(raw: unknown) {
    if (!raw || typeof raw !== "object") return;
    const envelope = raw as Partial<EventEnvelope> & { event?: unknown };
    const sequence = num(envelope.sequence);
    let gap = false;
    if (sequence !== undefined) {
      gap = baseline !== null && sequence !== baseline + 1;
      baseline = sequence;
    }
    const event =
      envelope.event && typeof envelope.event === "object" && !Array.isArray(envelope.event)
        ? (envelope.event as Record<string, unknown>)
        : null;
    // Unknown events are ignored; only the sequence they carried counts.
    const type = event && typeof event.type === "string" && KNOWN_EVENTS.has(event.type) ? event.type : null;

    if (event && type) {
      const state = get();
      const patch: Partial<EngineState> = {};
      if (type === "CommandRejected") {
        const command = text(event.command) ?? "";
        const reason = text(event.reason) ?? "";
        if (!isBoringRejection(command, reason)) patch.lastRejection = { command, reason };
      } else if (type === "RecoveryCompleted") {
        patch.recovery = { restored: event.restored === true, reason: null };
      } else if (type === "RecoveryFailed") {
        patch.recovery = { restored: false, reason: text(event.reason) ?? "" };
      } else if (type === "AudioDeviceLost") {
        const device = text(event.device);
        if (device !== undefined) patch.deviceLost = device;
      } else if (type === "AudioDeviceChanged") {
        // An interface in use again takes the message away without anybody dismissing it.
        if (text(event.device) !== undefined) patch.deviceLost = null;
      }
      const patched = patchSnapshot(state.snapshot, event);
      if (patched !== state.snapshot) patch.snapshot = patched;
      if (Object.keys(patch).length > 0) set(patch);
    }

    if (gap || (type !== null && needsRefresh(type))) void get().refresh();
    if (gap || (type !== null && touchesLibrary(type))) void useLibrary.getState().refresh();
    if (gap || (type !== null && touchesOutputs(type))) void useOutputs.getState().refresh();
    if (gap || (type !== null && touchesControllers(type))) void useControllers.getState().refresh();
    if (gap || (type !== null && touchesSaves(type))) void useSaves.getState().refresh();
    const devices = useDevices.getState();
    if (event && type) devices.observe(envelope as EventEnvelope);
    if (gap || (type !== null && touchesDevices(envelope as EventEnvelope))) void devices.refresh();
  }

  return {
    snapshot: null,
    error: null,
    connected: false,
    lastRejection: null,
    recovery: null,
    deviceLost: null,
    linkError: null,
    waiting: 0,
    halts: 0,

    connect: async () => {
      const bridge = engineBridge();
      baseline = null;
      // Subscribe before the first read, so no change can fall between the read and the first event.
      let unsubscribe: Unsubscribe;
      try {
        unsubscribe = await bridge.subscribe(applyEnvelope);
      } catch (e) {
        set({ linkError: failureText(e) });
        throw e;
      }
      set({ linkError: null });
      const subscription = {};
      following.add(subscription);
      const stop: Unsubscribe = () => {
        if (!following.delete(subscription)) return;
        unsubscribe();
        if (following.size === 0) rereadWhile(false);
      };
      await Promise.all([
        get().refresh(),
        useLibrary.getState().refresh(),
        useOutputs.getState().refresh(),
        useControllers.getState().refresh(),
        useDevices.getState().refresh(),
        useSaves.getState().refresh(),
      ]);
      return stop;
    },

    // One read on the wire at a time. A read asked for while one is on the wire joins it, and
    // one more read follows it: the answer on the wire may predate the change that asked.
    refresh: () => {
      if (inFlight) {
        readAgain = true;
        return inFlight;
      }
      const run = async () => {
        do {
          readAgain = false;
          try {
            const fresh = withServerDefaults(checked("engine_snapshot", await engineBridge().snapshot()));
            const state = get();
            const snapshot = shareUnchanged(state.snapshot, fresh);
            if (snapshot !== state.snapshot || state.error !== null || !state.connected)
              set({ snapshot, error: null, connected: true });
          } catch (e) {
            set({ error: failureText(e), connected: false });
          }
        } while (readAgain);
        inFlight = null;
        // A failed read keeps the last snapshot, and with it the reason to read again.
        rereadWhile(needsRereading(get().snapshot));
      };
      inFlight = run();
      return inFlight;
    },

    dispatch: async (command) => {
      if (command.type === "Stop" || command.type === "Panic") set((s) => ({ halts: s.halts + 1 }));
      set((s) => ({ waiting: s.waiting + 1 }));
      try {
        const outcome = await engineBridge().dispatch(command);
        if (outcome && outcome.accepted === false) {
          const reason = text((outcome as { reason?: unknown }).reason) ?? "";
          if (!isBoringRejection(command.type, reason)) set({ lastRejection: { command: command.type, reason } });
        }
      } catch (e) {
        set({ error: failureText(e) });
      } finally {
        set((s) => ({ waiting: s.waiting - 1 }));
      }
      await get().refresh();
    },

    playSongAt: async (index) => {
      const halts = get().halts;
      await get().dispatch({ type: "SelectSongAt", index });
      // A refused select must not be followed by a Play that starts the previous song, nor a
      // select that waited its turn by a Play after the Stop pressed meanwhile.
      if (get().snapshot?.index === index && get().halts === halts) await get().dispatch({ type: "Play" });
    },

    setIdle: async (up) => {
      try {
        await engineBridge().idleLoopSet(up);
      } catch (e) {
        set({ lastRejection: { command: up ? "Idle loop" : "Take the idle loop down", reason: failureText(e) } });
      }
      await get().refresh();
    },

    reconnectAudio: async () => {
      set({ deviceLost: null });
      await get().dispatch({ type: "ReloadAudio" });
    },

    clearRejection: () => set({ lastRejection: null }),
    clearRecovery: () => set({ recovery: null }),
  };
});
