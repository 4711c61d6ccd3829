// The page's mirror of the one library. Every edit calls the core, then reads the whole
// library again: the store copies the core's answers and never patches them.
import { create } from "zustand";
import type {
  ColorLabel,
  CueView,
  Exported,
  Frames,
  Imported,
  LibraryView,
  MarkerId,
  MarkerKind,
  PinId,
  SetlistEntryId,
  SetlistId,
  SetlistImported,
  SongId,
  SongView,
  TrackRole,
  VideoFadeView,
} from "../types/contracts";
import { engineBridge } from "../lib/ipc";
import { failureText } from "../lib/utils";
import { checked } from "../lib/answers";

export interface LibraryState {
  library: LibraryView | null;
  /** Why the core could not open the library at start-up, while it answers no library. */
  openFailure: string | null;
  /** Where this run's log is written, read with `openFailure`; null while it is kept in memory. */
  runLog: string | null;
  busy: boolean;
  error: string | null;
  /**
   * An import or media save the library's disk did not take (full, read-only): its text, while the
   * core says that lasts. Its line goes by itself once the disk would take it, or when dismissed.
   */
  notSaved: string | null;
  imported: Imported | null;
  exported: Exported | null;
  setlistImported: SetlistImported | null;

  refresh(): Promise<void>;
  dismissNotSaved(): void;
  dismissImported(): void;
  dismissExported(): void;
  dismissSetlistImported(): void;

  selectSetlist(setlist: SetlistId): Promise<void>;
  createSetlist(name: string): Promise<SetlistId | null>;
  renameSetlist(setlist: SetlistId, name: string): Promise<void>;
  duplicateSetlist(setlist: SetlistId): Promise<SetlistId | null>;
  deleteSetlist(setlist: SetlistId): Promise<void>;
  exportSetlist(setlist: SetlistId): Promise<void>;
  importSetlist(): Promise<void>;
  addFiles(setlist: SetlistId): Promise<void>;
  addDroppedFiles(setlist: SetlistId, files: string[]): Promise<void>;
  removeSetlistEntry(setlist: SetlistId, entry: SetlistEntryId): Promise<SongId | null>;
  moveSetlistEntry(setlist: SetlistId, entry: SetlistEntryId, to: number): Promise<void>;
  duplicateSetlistEntry(setlist: SetlistId, entry: SetlistEntryId): Promise<void>;
  setEntryColor(setlist: SetlistId, entry: SetlistEntryId, color: ColorLabel | null): Promise<void>;
  setEntryNotes(setlist: SetlistId, entry: SetlistEntryId, notes: string): Promise<void>;
  updateSong(id: SongId, name: string, artist: string, notes: string): Promise<void>;
  removeSong(id: SongId): Promise<void>;
  importAudio(id: SongId, role: TrackRole): Promise<void>;
  clearAudio(id: SongId, role: TrackRole): Promise<void>;
  setSongLevel(id: SongId, level: number): Promise<void>;
  addMarker(id: SongId, position: Frames, kind: MarkerKind, label: string): Promise<MarkerId | null>;
  editMarker(id: SongId, marker: MarkerId, kind: MarkerKind, label: string): Promise<void>;
  moveMarker(id: SongId, marker: MarkerId, position: Frames): Promise<void>;
  removeMarker(id: SongId, marker: MarkerId): Promise<void>;
  addPin(id: SongId, position: Frames, text: string): Promise<void>;
  setPinText(id: SongId, pin: PinId, text: string): Promise<void>;
  removePin(id: SongId, pin: PinId): Promise<void>;
  importVideo(id: SongId): Promise<void>;
  clearVideo(id: SongId): Promise<void>;
  setVideoFade(id: SongId, fade: VideoFadeView): Promise<void>;
  setVideoLoops(id: SongId, loops: boolean): Promise<void>;
  importSubtitles(id: SongId): Promise<void>;
  clearSubtitles(id: SongId): Promise<void>;
  saveSubtitles(id: SongId, cues: CueView[]): Promise<boolean>;
  importIdleAudio(): Promise<void>;
  clearIdleAudio(): Promise<void>;
  setIdleLevel(level: number): Promise<void>;
  importIdleVideo(): Promise<void>;
  clearIdleVideo(): Promise<void>;
}

/** How often a failure the disk caused is asked about again while its line shows, in milliseconds. */
export const NOT_SAVED_REREAD_MS = 1000;

let watchingNotSaved: ReturnType<typeof setInterval> | null = null;

// The library read on the wire, and whether another is to follow it.
let reading: Promise<void> | null = null;
let readAgain = false;

function stopWatchingNotSaved() {
  if (watchingNotSaved !== null) clearInterval(watchingNotSaved);
  watchingNotSaved = null;
}

/** What the core says of the imports its disk did not take; null when that cannot be read. */
async function mediaNotSaved(): Promise<string[] | null> {
  try {
    return checked("media_not_saved", await engineBridge().mediaNotSaved());
  } catch {
    return null;
  }
}

export const useLibrary = create<LibraryState>()((set, get) => {
  /** The failure's line goes, and so does the same text shown as the last error. */
  function forgetNotSaved(text: string) {
    stopWatchingNotSaved();
    set((s) => ({ notSaved: s.notSaved === text ? null : s.notSaved, error: s.error === text ? null : s.error }));
  }

  /**
   * A failure the core keeps as one its disk caused becomes the not-saved line, which is asked
   * about again until the core no longer lists it.
   */
  async function watchNotSaved(text: string) {
    if (!(await mediaNotSaved())?.includes(text)) return;
    stopWatchingNotSaved();
    set({ notSaved: text });
    watchingNotSaved = setInterval(() => {
      void (async () => {
        if (get().notSaved !== text) return stopWatchingNotSaved();
        const lasting = await mediaNotSaved();
        if (lasting !== null && !lasting.includes(text) && get().notSaved === text) forgetNotSaved(text);
      })();
    }, NOT_SAVED_REREAD_MS);
  }

  /** A failed call: its text lands in `error`, and becomes the not-saved line when the disk caused it. */
  function failed(e: unknown): string {
    const text = failureText(e);
    set({ error: text });
    void watchNotSaved(text);
    return text;
  }

  /** The call, then a re-read; a failure's text lands in `error` and nothing is re-read. */
  async function mutate<T>(action: () => Promise<T>): Promise<T | null> {
    let result: T;
    try {
      result = await action();
    } catch (e) {
      failed(e);
      return null;
    }
    await get().refresh();
    return result;
  }
  const done = async (p: Promise<unknown>) => {
    await p;
  };

  async function importing(action: () => Promise<Imported>): Promise<void> {
    set({ busy: true });
    let failure: string | null = null;
    try {
      const imported = await action();
      set({ imported, error: null });
    } catch (e) {
      failure = failed(e);
    }
    // Files imported before a failure are then shown; the failure's text stays.
    await get().refresh();
    set(failure === null ? { busy: false } : { busy: false, error: failure });
  }

  const b = () => engineBridge();

  async function readOnce() {
    try {
      const library = checked("library_snapshot", await b().librarySnapshot());
      set({ library: library ?? null, error: null });
    } catch (e) {
      set({ error: failureText(e) });
    }
    if (get().library !== null) {
      set({ openFailure: null });
      return;
    }
    // No library: the musician is told why, not only that it is not open.
    const [openFailure, runLog] = await Promise.all([
      b()
        .libraryFailure()
        .catch(() => null),
      b()
        .runLog()
        .catch(() => null),
    ]);
    set({
      openFailure: typeof openFailure === "string" ? openFailure : null,
      runLog: typeof runLog === "string" ? runLog : null,
    });
  }

  return {
    library: null,
    openFailure: null,
    runLog: null,
    busy: false,
    error: null,
    notSaved: null,
    imported: null,
    exported: null,
    setlistImported: null,

    // One read on the wire at a time. A read asked for while one is on the wire joins it, and one
    // more read follows it (the answer on the wire may predate the change that asked): a burst of
    // changes, each of which asks, costs two reads of a library that may be a megabyte, not one
    // each, and its answers never arrive out of order.
    refresh: () => {
      if (reading) {
        readAgain = true;
        return reading;
      }
      const run = async () => {
        try {
          do {
            readAgain = false;
            await readOnce();
          } while (readAgain);
        } finally {
          reading = null;
        }
      };
      reading = run();
      return reading;
    },
    dismissNotSaved: () => {
      const text = get().notSaved;
      if (text !== null) forgetNotSaved(text);
    },
    dismissImported: () => set({ imported: null }),
    dismissExported: () => set({ exported: null }),
    dismissSetlistImported: () => set({ setlistImported: null }),

    selectSetlist: (setlist) => done(mutate(() => b().setlistSelect(setlist))),
    createSetlist: async (name) => {
      const id = await mutate(() => b().setlistCreate(name));
      if (id) await get().selectSetlist(id);
      return id ?? null;
    },
    renameSetlist: (setlist, name) => done(mutate(() => b().setlistRename(setlist, name))),
    duplicateSetlist: async (setlist) => (await mutate(() => b().setlistDuplicate(setlist))) ?? null,
    deleteSetlist: (setlist) => done(mutate(() => b().setlistDelete(setlist))),
    exportSetlist: async (setlist) => {
      set({ busy: true });
      try {
        const exported = await b().setlistExport(setlist);
        if (exported) set({ exported, error: null });
      } catch (e) {
        failed(e);
      } finally {
        set({ busy: false });
      }
    },
    importSetlist: async () => {
      set({ busy: true });
      try {
        const report = await b().setlistImport();
        if (report) {
          set({ setlistImported: report, error: null });
          await get().refresh();
        }
      } catch (e) {
        failed(e);
      } finally {
        set({ busy: false });
      }
    },
    addFiles: (setlist) => importing(() => b().setlistAddFiles(setlist)),
    addDroppedFiles: (setlist, files) => importing(() => b().importDroppedFiles(setlist, files)),
    removeSetlistEntry: async (setlist, entry) => (await mutate(() => b().setlistRemoveEntry(setlist, entry))) ?? null,
    moveSetlistEntry: (setlist, entry, to) => done(mutate(() => b().setlistMoveEntry(setlist, entry, to))),
    duplicateSetlistEntry: (setlist, entry) => done(mutate(() => b().setlistDuplicateEntry(setlist, entry))),
    setEntryColor: (setlist, entry, color) => done(mutate(() => b().setlistSetEntryColor(setlist, entry, color))),
    setEntryNotes: (setlist, entry, notes) => done(mutate(() => b().setlistSetEntryNotes(setlist, entry, notes))),
    updateSong: (id, name, artist, notes) => done(mutate(() => b().songUpdate(id, name, artist, notes))),
    removeSong: (id) => done(mutate(() => b().songRemove(id))),
    importAudio: async (id, role) => {
      const imported = await mutate(() => b().songImportAudio(id, role));
      // What the new file brings is told where imports are told: a damaged file, a track at
      // another rate than the song, which Play would refuse.
      if (imported && imported.problems.length > 0) set({ imported: { added: 0, skipped: [], problems: imported.problems } });
    },
    clearAudio: (id, role) => done(mutate(() => b().songClearAudio(id, role))),
    setSongLevel: (id, level) => done(mutate(() => b().songSetLevel(id, level))),
    addMarker: async (id, position, kind, label) =>
      (await mutate(() => b().songMarkerAdd(id, position, kind, label))) ?? null,
    editMarker: (id, marker, kind, label) => done(mutate(() => b().songMarkerEdit(id, marker, kind, label))),
    moveMarker: (id, marker, position) => done(mutate(() => b().songMarkerMove(id, marker, position))),
    removeMarker: (id, marker) => done(mutate(() => b().songMarkerRemove(id, marker))),
    addPin: (id, position, text) => done(mutate(() => b().songPinAdd(id, position, text))),
    setPinText: (id, pin, text) => done(mutate(() => b().songPinSetText(id, pin, text))),
    removePin: (id, pin) => done(mutate(() => b().songPinRemove(id, pin))),
    importVideo: (id) => done(mutate(() => b().songImportVideo(id))),
    clearVideo: (id) => done(mutate(() => b().songClearVideo(id))),
    setVideoFade: (id, fade) => done(mutate(() => b().songSetVideoFade(id, fade))),
    setVideoLoops: (id, loops) => done(mutate(() => b().songSetVideoLoops(id, loops))),
    importSubtitles: (id) => done(mutate(() => b().songImportSubtitles(id))),
    clearSubtitles: (id) => done(mutate(() => b().songClearSubtitles(id))),
    saveSubtitles: async (id, cues) => {
      const saved = await mutate(async () => {
        await b().songSaveSubtitles(id, cues);
        return true;
      });
      return saved === true;
    },
    importIdleAudio: () => done(mutate(() => b().idleAudioImport())),
    clearIdleAudio: () => done(mutate(() => b().idleAudioClear())),
    setIdleLevel: (level) => done(mutate(() => b().idleSetLevel(level))),
    importIdleVideo: () => done(mutate(() => b().idleVideoImport())),
    clearIdleVideo: () => done(mutate(() => b().idleVideoClear())),
  };
});

// Every line of a set looks its song up on every read of a library that may hold thousands of
// songs: one index per answer, made on first use. Each read answers a new top-level value, so
// an index never outlives the answer it was made from.
const songIndexes = new WeakMap<LibraryView, Map<SongId, SongView>>();

/** The library's song with that id, if it holds one. */
export function songOf(library: LibraryView | null | undefined, id: SongId | null | undefined): SongView | undefined {
  if (!library || id == null) return undefined;
  let index = songIndexes.get(library);
  if (!index) {
    index = new Map(library.songs.map((s) => [s.id, s]));
    songIndexes.set(library, index);
  }
  return index.get(id);
}

/**
 * Why everything that needs a library is off: the whole reason the library could not be opened, for a
 * control's tooltip; null while a library is open or none has failed to open.
 */
export function useLibraryClosedReason(): string | null {
  return useLibrary((s) =>
    s.library === null && s.openFailure !== null ? `The library could not be opened: ${s.openFailure}` : null,
  );
}
