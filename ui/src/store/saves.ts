// The page's mirror of what the core could not save yet. It copies the core's answer: which
// documents wait and why. The engine store asks it to read again when a save fails, after every
// change and after a gap; while anything waits it also reads every second, since the core's
// catch-up writes the documents later without an event.
import { create } from "zustand";
import type { UnsavedChange } from "../types/contracts";
import { engineBridge } from "../lib/ipc";
import { checked } from "../lib/answers";
import { failureText } from "../lib/utils";

export interface SavesState {
  unsaved: UnsavedChange[];
  /** Why the last read failed; the list keeps what it held. */
  error: string | null;
  refresh(): Promise<void>;
}

/** How often the list is read again while anything is unsaved, in milliseconds. */
export const UNSAVED_REREAD_MS = 1000;

let rereading: ReturnType<typeof setInterval> | null = null;

function rereadWhile(wanted: boolean) {
  if (wanted) {
    rereading ??= setInterval(() => void useSaves.getState().refresh(), UNSAVED_REREAD_MS);
  } else if (rereading !== null) {
    clearInterval(rereading);
    rereading = null;
  }
}

export const useSaves = create<SavesState>()((set, get) => ({
  unsaved: [],
  error: null,

  refresh: async () => {
    try {
      const unsaved = checked("unsaved_changes", await engineBridge().unsavedChanges());
      // The same answer again keeps the list the views hold: a read a second redraws nothing.
      const same = JSON.stringify(unsaved) === JSON.stringify(get().unsaved);
      set(same ? { error: null } : { unsaved, error: null });
    } catch (e) {
      set({ error: failureText(e) });
    }
    rereadWhile(get().unsaved.length > 0);
  },
}));
