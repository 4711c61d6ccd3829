// Which setlist the transport is on, from the engine and library stores; kept apart so the two
// stores never import each other.
import type { EntryView, SetlistView } from "../types/contracts";
import { useEngine } from "./engine";
import { useLibrary } from "./library";

/**
 * The setlist the transport has loaded. Looked up afresh on every change of the library or the
 * selected id, never held from an earlier look-up: the preview backend changes a setlist's
 * lines in place, and a selection compared by identity would never see that change.
 */
export function useSelectedSetlist(): SetlistView | null {
  const library = useLibrary((s) => s.library);
  const id = useEngine((s) => s.snapshot?.setlist ?? null);
  if (!library || id === null) return null;
  return library.setlists.find((s) => s.id === id) ?? null;
}

/** Seconds left in the set from a line to the end; null as soon as one of those lines is unmeasured. */
export function remainingSeconds(entries: readonly Pick<EntryView, "durationSeconds">[], from: number): number | null {
  let total = 0;
  for (let i = Math.max(0, from); i < entries.length; i++) {
    const d = entries[i].durationSeconds;
    if (typeof d !== "number" || !Number.isFinite(d)) return null;
    total += d;
  }
  return total;
}
