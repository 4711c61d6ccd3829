// A song's Bluetooth cues for people: their time as text and back, and every song's cues gathered
// by the device they drive, for moving them over to another device signal by signal. The core
// holds a cue's position in frames and converts seconds with the song's own rate; nothing here
// converts a position.
import type { DeviceId, DeviceView, SignalId, SignalView, SongView } from "../types/contracts";
import { plural, trimWhiteSpace } from "./utils";

/** A cue's time: minutes, ":" and seconds with one decimal (42.5 s reads 0:42.5); "—" while unknown. */
export function formatCueTime(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return "—";
  // Whole tenths first, so 59.96 s reads 1:00.0 and never 0:60.0.
  const tenths = Math.round(Math.max(0, seconds) * 10);
  const minutes = Math.floor(tenths / 600);
  const rest = tenths - minutes * 600;
  return `${minutes}:${`${Math.floor(rest / 10)}.${rest % 10}`.padStart(4, "0")}`;
}

const CUE_TIME = /^\s*(?:(\d+):)?(\d+)(?:\.(\d*))?\s*$/;

/**
 * A typed cue time in seconds, or null when it is not one: optional whole minutes and ":", then
 * whole seconds with an optional decimal part ("0:42.5", "42.5", "1:02", "42."). With minutes the
 * seconds stay below 60. A time too large to be a number is no time either: sent on, it would
 * arrive as nothing at all.
 */
export function parseCueTime(text: string): number | null {
  const m = CUE_TIME.exec(text);
  if (!m) return null;
  const seconds = Number(`${m[2]}.${m[3] ?? ""}0`);
  if (m[1] !== undefined && !(seconds < 60)) return null;
  const value = (m[1] === undefined ? 0 : Number(m[1]) * 60) + seconds;
  return Number.isFinite(value) ? value : null;
}

/** One signal that a device's cues use. */
export interface UsedSignal {
  id: SignalId;
  /** How many cues use it, over all songs. */
  cues: number;
  /** The name of the first song that uses it. */
  firstSong: string;
  /** The time of that first use, or null. */
  firstSeconds: number | null;
}

/** Every song's cues for one device. */
export interface DeviceCues {
  deviceId: DeviceId;
  cues: number;
  songs: number;
  /** In the order first met. */
  signals: UsedSignal[];
}

/** Every song's cues by device, songs in the library's order and each song's cues in position order. */
export function cuesByDevice(songs: readonly SongView[]): Map<DeviceId, DeviceCues> {
  const groups = new Map<DeviceId, DeviceCues>();
  for (const song of songs) {
    const met = new Set<DeviceId>();
    for (const cue of song.cues) {
      let group = groups.get(cue.deviceId);
      if (!group) {
        group = { deviceId: cue.deviceId, cues: 0, songs: 0, signals: [] };
        groups.set(cue.deviceId, group);
      }
      group.cues += 1;
      if (!met.has(cue.deviceId)) {
        met.add(cue.deviceId);
        group.songs += 1;
      }
      const used = group.signals.find((s) => s.id === cue.signalId);
      if (used) used.cues += 1;
      else group.signals.push({ id: cue.signalId, cues: 1, firstSong: song.name, firstSeconds: cue.seconds });
    }
  }
  return groups;
}

/** A pick of the musician's for one source signal: a target signal, or LEAVE to keep its cues where they are. */
export const LEAVE = "";

/** A source signal's name on `from`, or null when `from` is gone or no longer has it. */
export function sourceName(from: DeviceView | null, signal: SignalId): string | null {
  return from?.signals.find((s) => s.id === signal)?.name ?? null;
}

/** Where a source signal without a name is first used: its time, " in " and the song. */
export function firstUse(used: UsedSignal): string {
  return `${formatCueTime(used.firstSeconds)} in ${used.firstSong}`;
}

const sameName = (a: string, b: string) => trimWhiteSpace(a).toLowerCase() === trimWhiteSpace(b).toLowerCase();

/**
 * The target signal one source signal's cues move to, or null to leave them: the musician's pick
 * while it is "leave" or still one of the target's signals; otherwise the first target signal of
 * the same name (trimmed, any case); otherwise none.
 */
export function pairSignal(name: string | null, pick: string | undefined, target: readonly SignalView[]): SignalId | null {
  if (pick === LEAVE) return null;
  if (pick !== undefined && target.some((s) => s.id === pick)) return pick;
  if (name === null) return null;
  return target.find((s) => sameName(s.name, name))?.id ?? null;
}

/** What a move would send: each paired source signal to its target signal, and how many cues that moves. */
export function movePlan(
  group: DeviceCues,
  from: DeviceView | null,
  target: readonly SignalView[],
  picks: Readonly<Record<SignalId, string>>,
): { signals: Record<SignalId, SignalId>; cues: number } {
  const signals: Record<SignalId, SignalId> = {};
  let cues = 0;
  for (const used of group.signals) {
    const to = pairSignal(sourceName(from, used.id), picks[used.id], target);
    if (to === null) continue;
    signals[used.id] = to;
    cues += used.cues;
  }
  return { signals, cues };
}

/** "Moved 3 cues to MASK-5EBD14." */
export function movedMessage(count: number, target: string): string {
  return `Moved ${plural(count, "cue")} to ${target}.`;
}
