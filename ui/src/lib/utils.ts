import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/** One class list; a later class wins over an earlier one that sets the same style. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

/**
 * White space is Unicode's White_Space, as in the core (tests/reference/white_space.json holds
 * the table both are tested against): U+0085 and U+00A0 are white space, U+FEFF and U+200B are not,
 * whatever the browser's own trim() says of them.
 */
const WHITE_SPACE_AT_THE_ENDS = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** The text without white space at either end, as the core trims it. */
export function trimWhiteSpace(text: string): string {
  return text.replace(WHITE_SPACE_AT_THE_ENDS, "");
}

/**
 * The text of a failure: an error object's message, else the rejected value itself as text.
 * The core rejects with plain strings, which are shown unchanged.
 */
export function failureText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  if (reason && typeof reason === "object" && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

function clockText(total: number): string {
  const s = total % 60;
  const m = Math.floor(total / 60) % 60;
  const h = Math.floor(total / 3600);
  const ss = String(s).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

/** A play-head time: whole seconds, a partly played second not counted. */
export function formatFrames(frames: number, sampleRate: number): string {
  if (!(sampleRate > 0) || !Number.isFinite(frames) || frames < 0) return "0:00";
  return clockText(Math.floor(frames / sampleRate));
}

/** A length the core measures in seconds, rounded to the nearest second (a half up). */
export function formatSeconds(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  return clockText(Math.floor(seconds + 0.5));
}

/** An import time as a short local date; 0 is a file imported before times were recorded. */
export function formatDate(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return "unknown";
  // A time past what a date can hold (more than 100 million days) is as unknown as 0.
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "unknown";
  return date.toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
}

/**
 * Where a play head is drawn: at the start of the half second the position is in, or at the end
 * once the song has reached it. A position event comes ten times a second and moves a play head a
 * pixel or less, and where the page is composited in software each frame drawn for it costs the
 * program some 3 ms of processor time and its web process twice that: drawn on the song's half
 * seconds, the head moves twice a second, a step hardly seen on a song of a set. A seek still
 * draws at once.
 */
export const HEAD_STEP_SECONDS = 0.5;
export function headPosition(position: number, sampleRate: number, duration = 0): number {
  if (!(sampleRate > 0) || !Number.isFinite(position)) return position;
  if (duration > 0 && position >= duration) return position;
  const step = sampleRate * HEAD_STEP_SECONDS;
  return Math.floor(position / step) * step;
}

/** How far through a song a position is, from 0 to 1. */
export function progressRatio(position: number, duration: number): number {
  if (!(duration > 0)) return 0;
  const r = position / duration;
  if (!(r > 0)) return 0;
  return r > 1 ? 1 : r;
}

/** Counts in texts take the plural "s" unless the count is exactly 1. */
export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

/** The longest advertised name drawn, in characters; the radio allows far more than a line holds. */
export const ADVERTISED_NAME_CAP = 40;

/**
 * A name a Bluetooth device advertised, as the views draw it: control characters dropped (the
 * direction overrides and isolates too, which would turn the name, and what follows it, around),
 * and cut with an ellipsis past `ADVERTISED_NAME_CAP` characters. Anyone nearby chooses these bytes.
 */
export function advertisedName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const chars = [...name.replace(/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g, "")];
  return chars.length > ADVERTISED_NAME_CAP ? `${chars.slice(0, ADVERTISED_NAME_CAP - 1).join("")}…` : chars.join("");
}
