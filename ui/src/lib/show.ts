import type { EntryView, SongView } from "../types/contracts";
import { remainingSeconds } from "../store/selection";
import { trimWhiteSpace } from "./utils";

/**
 * The cues of a line: the line's own note first, then its song's note, each trimmed, empty ones
 * dropped and identical texts shown once.
 */
export function cuesOfLine(entry: Pick<EntryView, "notes">, song: Pick<SongView, "notes"> | undefined): string[] {
  const out: string[] = [];
  for (const raw of [entry.notes, song?.notes ?? ""]) {
    const t = trimWhiteSpace(raw ?? "");
    if (t !== "" && !out.includes(t)) out.push(t);
  }
  return out;
}

/** Seconds left in the set from the current line, its whole length included; null without a current line. */
export function setTimeLeft(entries: readonly Pick<EntryView, "durationSeconds">[], index: number | null): number | null {
  if (index === null || index < 0 || index >= entries.length) return null;
  return remainingSeconds(entries, index);
}

/** How long the time bar glides to a new place after a jump (a seek, a new song). */
export const GLIDE_MS = 200;
/** A move of the time bar larger than this share of it is a jump, not the play head running. */
export const JUMP_RATIO = 0.005;

/**
 * Whether the time bar's move is a jump worth gliding over. While a song plays, each position
 * event moves the bar a fraction of a pixel, where a glide shows nothing and, kept running
 * without pause, costs the page's thread a style pass on every frame.
 */
export function isJump(fromRatio: number, toRatio: number): boolean {
  return Math.abs(toRatio - fromRatio) > JUMP_RATIO;
}

/**
 * The smallest move of the time bar worth drawing, in device pixels: a whole one. On a song of a
 * set the bar moves a few pixels a second, and where the page is composited in software each frame
 * costs what `headPosition` says: half-pixel steps drew twice the frames for a move hardly seen.
 */
export const BAR_STEP_DEVICE_PX = 1;

/**
 * Whether the time bar's fill would visibly move. While a song plays, one position event moves
 * it a fraction of a pixel; drawing a frame for a move nobody can see costs the page's thread
 * a whole style, paint and commit pass thirty times a second. An unknown width always draws.
 */
export function barMoves(fromRatio: number, toRatio: number, widthPx: number, devicePixelRatio = 1): boolean {
  if (!(widthPx > 0)) return fromRatio !== toRatio;
  return Math.abs(toRatio - fromRatio) * widthPx * devicePixelRatio >= BAR_STEP_DEVICE_PX;
}
