import type { EntryView, SongView } from "../types/contracts";
import { remainingSeconds } from "../store/selection";

/**
 * The cues of a line: the line's own note first, then its song's note, each trimmed, empty ones
 * dropped and identical texts shown once.
 */
export function cuesOfLine(entry: Pick<EntryView, "notes">, song: Pick<SongView, "notes"> | undefined): string[] {
  const out: string[] = [];
  for (const raw of [entry.notes, song?.notes ?? ""]) {
    const t = (raw ?? "").trim();
    if (t !== "" && !out.includes(t)) out.push(t);
  }
  return out;
}

/** Seconds left in the set from the current line, its whole length included; null without a current line. */
export function setTimeLeft(entries: readonly Pick<EntryView, "durationSeconds">[], index: number | null): number | null {
  if (index === null || index < 0 || index >= entries.length) return null;
  return remainingSeconds(entries, index);
}
