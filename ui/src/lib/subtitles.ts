// The subtitle editor's rules, apart from its view: how a time is shown and read back, which
// edited lines become the cues that are saved, and how pasted lyrics become lines.
import type { CueView } from "../types/contracts";
import { trimWhiteSpace } from "./utils";

/** One line being edited. */
export interface DraftLine {
  /** The row's identity in the open dialog: counted up from 1, never reused while it is open. */
  key: number;
  /** When the line comes up, in milliseconds of the song; null until set. */
  start: number | null;
  /** When it goes; null means worked out from the following line. */
  end: number | null;
  /** The words, possibly several lines separated by "\n". */
  text: string;
}

/** How long a line stays up when nothing says when it ends. */
export const LAST_LINE_MS = 4000;

/** A time as the editor shows it: minutes, ":", seconds to the hundredth ("1:02.35"); empty for none. */
export function formatTime(ms: number | null): string {
  if (ms === null || !Number.isFinite(ms)) return "";
  // To the nearest hundredth, a half up; a time never shows 60 seconds.
  const hundredths = Math.floor(ms / 10 + 0.5);
  const negative = hundredths < 0;
  const whole = Math.abs(hundredths);
  const minutes = Math.floor(whole / 6000);
  const rest = whole % 6000;
  const seconds = `${String(Math.floor(rest / 100)).padStart(2, "0")}.${String(rest % 100).padStart(2, "0")}`;
  return `${negative ? "-" : ""}${minutes}:${seconds}`;
}

const FIELD = /^[0-9]+(\.[0-9]+)?$/;

/** What a musician typed as milliseconds: "1:02.35", "62.35", "1:02:03.5", "1,5"; null for nothing readable. */
export function parseTime(typed: string): number | null {
  const text = trimWhiteSpace(typed).replace(",", ".");
  if (text === "") return null;
  const fields = text.split(":");
  if (fields.length > 3) return null;
  let seconds = 0;
  for (const field of fields) {
    if (!FIELD.test(field)) return null;
    seconds = seconds * 60 + Number(field);
  }
  const ms = Math.round(seconds * 1000);
  return Number.isFinite(ms) ? ms : null;
}

/**
 * The cues that will be saved: the lines with a start and some words, by start (equal starts in
 * list order), each ending at its own end, else at the next line's start when that is later, else LAST_LINE_MS on.
 */
export function draftToCues(lines: readonly DraftLine[]): CueView[] {
  const kept = lines
    .map((line, order) => ({ line, order }))
    .filter(({ line }) => line.start !== null && trimWhiteSpace(line.text) !== "")
    .sort((a, b) => a.line.start! - b.line.start! || a.order - b.order)
    .map(({ line }) => line);
  return kept.map((line, i) => {
    const start = line.start!;
    const next = kept[i + 1];
    const end = line.end ?? (next && next.start! > start ? next.start! : start + LAST_LINE_MS);
    return { startMs: start, endMs: end, text: trimWhiteSpace(line.text) };
  });
}

/**
 * A line's text as the core saves it and reads it back: split at every line break ("\r\n", a lone
 * "\r", "\n"), each piece trimmed, the empty ones dropped, the rest joined by "\n".
 */
export function writtenText(text: string): string {
  return text
    .split(/\r\n|\r|\n/)
    .map(trimWhiteSpace)
    .filter((l) => l !== "")
    .join("\n");
}

/** Pasted lyrics as lines: one a line, trimmed, the blank lines between verses gone. */
export function linesOf(lyrics: string): string[] {
  return lyrics
    .split(/\r?\n/)
    .map((l) => trimWhiteSpace(l))
    .filter((l) => l !== "");
}
