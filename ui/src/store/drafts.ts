// What is typed into a song's name, artist and notes, one draft per song. A song on two lines of
// a set has its details open under both; with a draft each, leaving one panel would send the
// other panel's stale copy of the fields it never touched and revert an edit made there.
import { create } from "zustand";
import type { SongId } from "../types/contracts";

export type DraftField = "name" | "artist" | "notes";

/** The typed text of each field, or null for a field nobody has typed in since the panels opened. */
export type SongDraft = Record<DraftField, string | null>;

const EMPTY: SongDraft = { name: null, artist: null, notes: null };

export interface SongDraftsState {
  drafts: Record<SongId, SongDraft>;
  /** A panel of the song is drawn: the draft lives while any panel of the song does. */
  hold(song: SongId): () => void;
  type(song: SongId, field: DraftField, text: string): void;
}

export const useSongDrafts = create<SongDraftsState>()((set) => {
  const holders = new Map<SongId, number>();
  return {
    drafts: {},
    hold: (song) => {
      holders.set(song, (holders.get(song) ?? 0) + 1);
      let released = false;
      return () => {
        if (released) return;
        released = true;
        const left = (holders.get(song) ?? 1) - 1;
        if (left > 0) {
          holders.set(song, left);
          return;
        }
        // The last panel went: reopening starts again from the song's stored values.
        holders.delete(song);
        set((s) => {
          const drafts = { ...s.drafts };
          delete drafts[song];
          return { drafts };
        });
      };
    },
    type: (song, field, text) => set((s) => ({ drafts: { ...s.drafts, [song]: { ...(s.drafts[song] ?? EMPTY), [field]: text } } })),
  };
});

export const emptyDraft = (): SongDraft => ({ ...EMPTY });
