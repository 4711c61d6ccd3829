// The detached preview backend: what a plain browser page runs against when no core exists.
// It answers every bridge operation from memory, reproduces the core's contextual command
// rules and the selection, and nothing more: it plays nothing, opens no dialog or window,
// writes no file and reaches no device (the stand-in radio of lib/standin, which only the page's
// address switches on, stands in for one).
import type {
  AudioDeviceInfo,
  Binding,
  Command,
  CommandOutcome,
  CueView,
  EngineSnapshot,
  EntryView,
  Event,
  EventEnvelope,
  IdleLoop,
  Imported,
  LearnState,
  LibraryView,
  Mix,
  MixView,
  MidiTrigger,
  OutputsView,
  SetlistEntryId,
  SetlistId,
  SetlistView,
  SongId,
  SongView,
  TrackRole,
  VideoView,
} from "../types/contracts";
import { TRACK_ROLES } from "../types/contracts";
import type { DragState, EngineBridge, Unsubscribe } from "./bridge";
import { MARKER_KIND_LABEL } from "./markers";
import {
  FADE_LONGEST_MS,
  MONITORS_ON_SCREEN,
  PLAYABLE,
  ROUTE_ADVICE,
  SAMPLE_BINDINGS,
  SAMPLE_DEVICES,
  SAMPLE_LIBRARY,
  SAMPLE_MIXES,
  SCREEN,
  STAND_IN_CUES,
  lineView,
  songView,
} from "./sample";
import { cacheKeybindings, cachedKeybindings } from "./shortcuts";
import { createStandInRadio, type StandInTimes } from "./standin";
import { cacheTheme, cachedTheme } from "./theme";
import { trimWhiteSpace } from "./utils";
import { writtenText } from "./subtitles";

export const NO_ENGINE = "no engine is running: start the desktop application";

// Page-wide: the lines saved through the subtitle editor, by the asset id they were saved as,
// and the handlers given to watchVideoOutput.
const standInWrittenCues = new Map<string, CueView[]>();
const videoOutputWatchers = new Set<() => void>();

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const ok = <T>(value: T): Promise<T> => Promise.resolve(value);
const fail = <T = never>(text: string): Promise<T> => Promise.reject(new Error(text));

function deepCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function madeUpVideo(file: string): VideoView {
  return { asset: `video-${file}`, file, importedAt: Date.now(), width: 1080, height: 1080, fps: 30, codec: "avc1", advice: [] };
}

export interface BrowserBridgeOptions {
  /**
   * The page's address query; "audio=ipad-hdmi" offers only the screen as an interface, and
   * "bluetooth=stand-in" puts the stand-in radio's made-up devices in the air (lib/standin).
   */
  search?: string;
  /** How long the stand-in radio takes. */
  standInTimes?: StandInTimes;
}

export function createBrowserBridge(options: BrowserBridgeOptions = {}): EngineBridge {
  const search = options.search ?? (typeof location === "undefined" ? "" : location.search);
  const query = new URLSearchParams(search);
  const screenRoute = query.get("audio") === "ipad-hdmi";
  const offered: readonly AudioDeviceInfo[] = screenRoute ? [SCREEN] : SAMPLE_DEVICES;

  const library: LibraryView = deepCopy(SAMPLE_LIBRARY);
  const snap: EngineSnapshot = {
    context: "idle",
    showMode: false,
    mode: "backstage",
    setlist: null,
    song: null,
    nextSong: null,
    index: null,
    length: 0,
    position: 0,
    duration: 0,
    sampleRate: 48000,
    tracks: { backing: true, click: true, guide: true },
    features: {
      audio: { state: "unavailable", reason: "no engine is running" },
      playback: { state: "unavailable", reason: "no engine is running" },
      controllers: { state: "unavailable", reason: "no engine is running" },
      plugins: { state: "notImplemented" },
      devices: { state: "notImplemented" },
      video: { state: "notImplemented" },
      lyrics: { state: "notImplemented" },
      lighting: { state: "notImplemented" },
      automation: { state: "notImplemented" },
      mixer: { state: "notImplemented" },
      editor: { state: "notImplemented" },
    },
    soundServer: "connected",
    outsideLevels: [],
    outputs: [],
    routing: [],
    audioBackend: "none",
    midiBackend: "none",
    underruns: 0,
    volume: 1,
    trackVolumes: { backing: 1, click: 1, guide: 1 },
    idle: "down",
    idlePress: "ready",
  };

  const listeners: Array<(e: EventEnvelope) => void> = [];
  let sequence = 0;
  let held: Event[] | null = null;
  let nextId = 1000;
  // Asset ids carry the time; two made within one millisecond must still differ, since a view
  // that keeps lines by asset reads them again only for a new id.
  let lastStamp = 0;
  const stamp = () => (lastStamp = Math.max(Date.now(), lastStamp + 1));
  const newId = (kind: string) => `${kind}-${nextId++}`;

  const mixes: Record<Mix, { device: string; channels: number[] } | null> = deepCopy(SAMPLE_MIXES);
  const monitor: Record<TrackRole, boolean> = { backing: false, click: true, guide: true };
  let bindings: Binding[] = deepCopy([...SAMPLE_BINDINGS]);
  let learn: LearnState = { state: "idle" };
  let confirmPanic = false;

  // ------------------------------------------------------------ publishing

  function hand(event: Event) {
    const envelope: EventEnvelope = { sequence: sequence++, at: Date.now(), event };
    for (const l of [...listeners]) l(envelope);
  }

  function publish(event: Event) {
    if (held) held.push(event);
    else hand(event);
  }

  // A change of several fields runs with its events held, so a subscriber that reads the
  // snapshot inside its handler never sees a half-made state.
  function settled<T>(change: () => T): T {
    if (held) return change();
    held = [];
    try {
      return change();
    } finally {
      const queue = held;
      held = null;
      for (const e of queue) hand(e);
    }
  }

  // ------------------------------------------------------------ selection

  let selected: SetlistId | null = null;

  const selectedSetlist = (): SetlistView | undefined => library.setlists.find((s) => s.id === selected);
  const queue = (): SongId[] => selectedSetlist()?.entries.map((e) => e.song) ?? [];
  const songById = (id: SongId | null | undefined): SongView | undefined => library.songs.find((s) => s.id === id);

  function describeAt(index: number | null) {
    const q = queue();
    const idx = index !== null && index >= 0 && index < q.length ? index : null;
    snap.setlist = selected;
    snap.length = q.length;
    snap.index = idx;
    snap.song = idx === null ? null : q[idx];
    snap.nextSong = idx !== null && idx + 1 < q.length ? q[idx + 1] : null;
    snap.position = 0;
    const seconds = songById(snap.song)?.durationSeconds;
    snap.duration = typeof seconds === "number" ? Math.round(seconds * snap.sampleRate) : 0;
  }

  function selectSetlist(id: SetlistId | null, withEvents: boolean) {
    selected = id;
    describeAt(0);
    if (!withEvents || id === null) return;
    publish({ type: "SetlistSelected", setlistId: id });
    if (snap.song !== null && snap.index !== null) publish({ type: "SongSelected", songId: snap.song, index: snap.index });
  }

  function selectIndex(index: number): CommandOutcome {
    const q = queue();
    if (index < 0 || index >= q.length) {
      return { accepted: false, reason: `position ${index} is past the end of the setlist (${q.length} songs)` };
    }
    describeAt(index);
    publish({ type: "SongSelected", songId: snap.song as SongId, index });
    return { accepted: true };
  }

  /**
   * A set's length as the library view answers it: the sum of its lines' lengths, or none while a
   * line's song is missing or unmeasured, or the set has no lines.
   */
  function recount(setlist: SetlistView) {
    const { entries } = setlist;
    const known = entries.length > 0 && entries.every((e) => !e.missing && typeof e.durationSeconds === "number");
    setlist.durationSeconds = known ? entries.reduce((sum, e) => sum + (e.durationSeconds as number), 0) : null;
  }

  /** The library view lists its songs by name in lower case, then artist, then folder. */
  function sortSongs() {
    const key = (x: SongView) => [x.name.toLowerCase(), x.artist, x.folder];
    library.songs.sort((a, b) => {
      const [ka, kb] = [key(a), key(b)];
      for (let i = 0; i < ka.length; i++) if (ka[i] !== kb[i]) return ka[i] < kb[i] ? -1 : 1;
      return 0;
    });
  }

  function resync(setlist: SetlistId) {
    const target = findSetlist(setlist);
    if (target) recount(target);
    if (setlist !== selected) return;
    const oldIndex = snap.index;
    const oldSong = snap.song;
    const q = queue();
    let idx: number | null;
    if (oldIndex !== null && q[oldIndex] === oldSong) idx = oldIndex;
    else if (oldSong !== null && q.indexOf(oldSong) >= 0) idx = q.indexOf(oldSong);
    else if (q.length === 0) idx = null;
    else idx = clamp(oldIndex ?? 0, 0, q.length - 1);
    describeAt(idx);
  }

  function moveIdle(to: IdleLoop) {
    if (snap.idle === to) return;
    snap.idle = to;
    publish({ type: "IdleLoopChanged", idle: to });
  }

  selectSetlist(library.setlists[0]?.id ?? null, false);

  // Only by the page's address: without it the preview reaches no device, real or made up.
  const radio =
    query.get("bluetooth") === "stand-in" ? createStandInRadio({ library, snap, publish, newId, times: options.standInTimes }) : null;

  // ------------------------------------------------------------ library helpers

  const changed = () => publish({ type: "ProjectChanged" });
  const findSetlist = (id: SetlistId) => library.setlists.find((s) => s.id === id);
  const linesOf = (song: SongId) => library.setlists.flatMap((s) => s.entries.filter((e) => e.song === song));

  /** Changes the song, line or setlist if it is still there; the change is announced either way. */
  function edit<T>(target: T | undefined, change: (target: T) => void): Promise<void> {
    if (target) change(target);
    changed();
    return ok(undefined);
  }

  function recomputeAudio(song: SongView) {
    song.missingRoles = TRACK_ROLES.filter((r) => !song.audio[r]);
    song.problems = song.audio.backing ? [] : ["a song must have a backing track"];
  }

  function copyName(name: string): string {
    const taken = new Set(library.setlists.map((s) => s.name));
    if (!taken.has(`${name} (copy)`)) return `${name} (copy)`;
    for (let n = 2; ; n++) if (!taken.has(`${name} (copy ${n})`)) return `${name} (copy ${n})`;
  }

  /** A copy of a line with ids of its own, for it and for each of its exercises. */
  function copyLine(line: EntryView, id: SetlistEntryId = newId("entry")): EntryView {
    return { ...deepCopy(line), id, exercises: line.exercises.map((x) => ({ ...deepCopy(x), id: newId("exercise") })) };
  }

  const copyLines = (entries: EntryView[]): EntryView[] => entries.map((e) => copyLine(e));

  function importByNames(setlist: SetlistId, names: string[]): Imported {
    const target = findSetlist(setlist);
    if (!target) return { added: 0, skipped: [], problems: [] };
    const skipped: string[] = [];
    let added = 0;
    for (const name of names) {
      const dot = name.lastIndexOf(".");
      const ext = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
      if (!PLAYABLE.includes(ext)) {
        skipped.push(name);
        continue;
      }
      const title = (dot >= 0 ? name.slice(0, dot) : name).replace(/^\d+[ ._-]+/, "");
      const song = songView({
        id: newId("song"),
        name: title,
        artist: "",
        folder: title.toLowerCase(),
        audio: { backing: { file: `backing.${ext}`, importedAt: Date.now() } },
        missingRoles: ["click", "guide"],
        durationSeconds: null,
      });
      library.songs.push(song);
      target.entries.push(lineView(newId("entry"), song));
      added++;
    }
    if (added > 0) {
      sortSongs();
      resync(setlist);
    }
    changed();
    return { added, skipped, problems: [] };
  }

  // ------------------------------------------------------------ outputs

  function mixView(mix: Mix): MixView {
    const target = mixes[mix];
    const iface = target ? offered.find((d) => d.id === target.device) : undefined;
    const fits = !!target && !!iface && target.channels.every((c) => c <= iface.outputChannels);
    const subject = mix === "pa" ? "The PA is" : "The band monitors are";
    let problem: string | null = null;
    if (!fits && !(mix === "pa" && !target)) {
      if (!target) problem = "The band monitors have no output assigned";
      else if (!iface) problem = `${subject} routed to ${target.device}, which is not connected`;
      else problem = `${subject} routed to output ${target.channels[0]}, and this interface has ${iface.outputChannels}`;
    }
    return {
      mix,
      device: target?.device ?? null,
      deviceName: iface?.name ?? null,
      connected: !!iface,
      channels: target ? [...target.channels] : [],
      reachable: problem === null && (mix === "pa" || !!target),
      problem,
      // The preview plays nothing.
      playingOn: null,
      playingOnName: null,
    };
  }

  function outputsView(): OutputsView {
    const pa = mixView("pa");
    const monitors = mixView("monitors");
    const p = mixes.pa;
    const m = mixes.monitors;
    const stage =
      !!p &&
      !!m &&
      p.device === m.device &&
      p.channels.join(",") === "1,2" &&
      m.channels.join(",") === "3,4" &&
      !monitor.backing &&
      monitor.click;
    return {
      pa,
      monitors,
      monitorBacking: monitor.backing,
      monitorClick: monitor.click,
      monitorGuide: monitor.guide,
      stageLayout: stage ? p.device : null,
      advice: screenRoute ? ROUTE_ADVICE : null,
      devices: offered.map((d) => ({ ...d })),
      problems: [pa.problem, monitors.problem].filter((x): x is string => x !== null),
      songOpen: false,
    };
  }

  const sameTrigger = (a: MidiTrigger, b: MidiTrigger) => JSON.stringify(a) === JSON.stringify(b);

  // ------------------------------------------------------------ the bridge

  const settingsAnswer = (keybindings = cachedKeybindings()) => ({
    theme: cachedTheme() ?? "dark",
    keybindings,
  });

  const bridge: EngineBridge = {
    kind: "browser",
    dropsHandledByCore: false,

    snapshot: () =>
      ok({
        ...snap,
        idlePress: "ready" as const,
        tracks: { ...snap.tracks },
        trackVolumes: { ...snap.trackVolumes },
        features: { ...snap.features },
        outsideLevels: snap.outsideLevels.map((l) => ({ ...l })),
        outputs: [],
        routing: [],
      }),

    dispatch: (command: Command) =>
      ok(
        settled((): CommandOutcome => {
          switch (command.type) {
            case "EnterShowMode":
              if (!snap.showMode) {
                snap.showMode = true;
                snap.mode = "show";
                publish({ type: "ShowModeEntered" });
              }
              return { accepted: true };
            case "ExitShowMode":
              if (snap.showMode) {
                snap.showMode = false;
                snap.mode = "backstage";
                publish({ type: "ShowModeExited" });
              }
              return { accepted: true };
            case "ToggleClick":
            case "ToggleGuide": {
              const role: TrackRole = command.type === "ToggleClick" ? "click" : "guide";
              const enabled = !(snap.tracks[role] ?? true);
              snap.tracks = { ...snap.tracks, [role]: enabled };
              publish({ type: "TrackEnabledChanged", role, enabled });
              return { accepted: true };
            }
            case "SelectSetlist":
              selectSetlist(command.setlistId, true);
              return { accepted: true };
            case "SelectSongAt":
              return selectIndex(command.index);
            case "SelectSong":
              return selectIndex(queue().indexOf(command.songId));
            case "NextSong":
              return selectIndex(snap.index === null ? 0 : snap.index + 1);
            case "PreviousSong":
              return selectIndex(snap.index === null ? -1 : snap.index - 1);
            case "SetVolume":
              if (Number.isFinite(command.level)) snap.volume = clamp(command.level, 0, 1);
              return { accepted: true };
            case "SetTrackVolume":
              if (Number.isFinite(command.level)) {
                snap.trackVolumes = { ...snap.trackVolumes, [command.role]: clamp(command.level, 0, 1) };
              }
              return { accepted: true };
            case "Panic":
              snap.context = "idle";
              moveIdle("down");
              publish({ type: "PanicTriggered" });
              return { accepted: true };
            case "SendDeviceSignal":
            case "NextDeviceSignal":
              if (radio) return radio.dispatch(command);
              publish({ type: "CommandRejected", command: command.type, reason: NO_ENGINE });
              return { accepted: false, reason: NO_ENGINE };
            default:
              publish({ type: "CommandRejected", command: command.type, reason: NO_ENGINE });
              return { accepted: false, reason: NO_ENGINE };
          }
        }),
      ),

    seek: (position) => {
      // With no length known the position passes unchanged, as the core does: clamping to a
      // length of 0 would send the play head to the top of the song.
      const p = Math.max(0, position);
      snap.position = snap.duration > 0 ? Math.min(p, snap.duration) : p;
      if (snap.song !== null) {
        publish({ type: "PlaybackPositionChanged", songId: snap.song, position: snap.position, duration: snap.duration });
      }
      return ok(undefined);
    },

    playFrom: (song, position) => {
      if (song !== snap.song) return fail("that marker belongs to a song that is no longer selected");
      void bridge.seek(position);
      return fail(NO_ENGINE);
    },

    setMode: (mode) =>
      ok(
        settled(() => {
          if (mode !== "show" && snap.showMode) {
            snap.showMode = false;
            publish({ type: "ShowModeExited" });
          } else if (mode === "show" && !snap.showMode) {
            snap.showMode = true;
            publish({ type: "ShowModeEntered" });
          }
          snap.mode = mode;
        }),
      ),

    audioDevices: () => ok([]),
    midiPorts: () => ok([]),

    subscribe: (handler) => {
      listeners.push(handler);
      return ok(() => {
        const i = listeners.indexOf(handler);
        if (i >= 0) listeners.splice(i, 1);
      });
    },

    // ---------------------------------------------------------- library

    librarySnapshot: () => ok({ ...library }),
    libraryFailure: () => ok(null),
    runLog: () => ok(null),
    // The preview keeps its library in memory: nothing is ever left unsaved.
    unsavedChanges: () => ok([]),
    mediaNotSaved: () => ok([]),

    songUpdate: (id, name, artist, notes) =>
      edit(songById(id), (song) => {
        song.name = name;
        song.artist = artist;
        song.notes = notes;
        for (const line of linesOf(id)) {
          line.title = name;
          line.artist = artist;
        }
        sortSongs();
      }),

    songPinAdd: (id, position, text) => {
      const song = songById(id);
      if (!song) return fail("that song is not in this library");
      const pin = { id: newId("pin"), position, text };
      song.pins.push(pin);
      song.pins.sort((a, b) => a.position - b.position);
      changed();
      return ok(pin.id);
    },
    songPinSetText: (id, pinId, text) => {
      const pin = songById(id)?.pins.find((p) => p.id === pinId);
      if (!pin) return fail("that pin is not on this song");
      pin.text = text;
      changed();
      return ok(undefined);
    },
    songPinRemove: (id, pinId) => {
      const song = songById(id);
      if (!song || !song.pins.some((p) => p.id === pinId)) return fail("that pin is not on this song");
      song.pins = song.pins.filter((p) => p.id !== pinId);
      changed();
      return ok(undefined);
    },

    songMarkerAdd: (id, position, kind, label) => {
      const song = songById(id);
      if (!song) return fail("that song is not in this library");
      const marker = { id: newId("marker"), position, kind, label: trimWhiteSpace(label) || MARKER_KIND_LABEL[kind] };
      song.markers.push(marker);
      song.markers.sort((a, b) => a.position - b.position);
      changed();
      return ok(marker.id);
    },
    songMarkerEdit: (id, markerId, kind, label) => {
      const marker = songById(id)?.markers.find((m) => m.id === markerId);
      if (!marker) return fail("that marker is not on this song");
      marker.kind = kind;
      marker.label = trimWhiteSpace(label) || MARKER_KIND_LABEL[kind];
      changed();
      return ok(undefined);
    },
    songMarkerMove: (id, markerId, position) => {
      const song = songById(id);
      const marker = song?.markers.find((m) => m.id === markerId);
      if (!song || !marker) return fail("that marker is not on this song");
      marker.position = position;
      song.markers.sort((a, b) => a.position - b.position);
      changed();
      return ok(undefined);
    },
    songMarkerRemove: (id, markerId) => {
      const song = songById(id);
      if (!song || !song.markers.some((m) => m.id === markerId)) return fail("that marker is not on this song");
      song.markers = song.markers.filter((m) => m.id !== markerId);
      changed();
      return ok(undefined);
    },

    songRemove: (id) =>
      ok(
        settled(() => {
          library.songs = library.songs.filter((s) => s.id !== id);
          let removed = 0;
          for (const s of library.setlists) {
            const before = s.entries.length;
            s.entries = s.entries.filter((e) => e.song !== id);
            removed += before - s.entries.length;
            if (s.entries.length !== before) recount(s);
          }
          if (selected) resync(selected);
          changed();
          return removed;
        }),
      ),

    songImportAudio: (id, role) =>
      edit(songById(id), (song) => {
        const audio: SongView["audio"] = { ...song.audio, [role]: { file: `${role}.wav`, importedAt: Date.now() } };
        // The library view writes a song's files in role order, whichever came in first.
        song.audio = Object.fromEntries(TRACK_ROLES.filter((r) => audio[r]).map((r) => [r, audio[r]]));
        recomputeAudio(song);
      }).then(() => ({ problems: [] })),
    songClearAudio: (id, role) =>
      edit(songById(id), (song) => {
        const audio = { ...song.audio };
        delete audio[role];
        song.audio = audio;
        recomputeAudio(song);
      }),
    songSetLevel: (id, level) => {
      const l = clamp(Number.isFinite(level) ? level : 1, 0, 1);
      for (const line of linesOf(id)) line.level = l;
      changed();
      return ok(undefined);
    },

    setlistCreate: (name) => {
      const id = newId("setlist");
      library.setlists.push({ id, name, notes: "", entries: [], durationSeconds: null, isFavorites: false });
      changed();
      return ok(id);
    },
    setlistRename: (setlist, name) =>
      edit(findSetlist(setlist), (s) => {
        s.name = name;
      }),
    setlistDuplicate: (setlist) => {
      const s = findSetlist(setlist);
      if (!s) return fail("that setlist is not in this show");
      const id = newId("setlist");
      library.setlists.push({
        id,
        name: copyName(s.name),
        notes: s.notes,
        entries: copyLines(s.entries),
        durationSeconds: s.durationSeconds,
        isFavorites: false,
      });
      changed();
      return ok(id);
    },
    setlistExport: (setlist) => {
      const s = findSetlist(setlist);
      if (!s) return fail("that setlist is not in this show");
      const present = s.entries.filter((e) => !e.missing);
      return ok({
        file: `${trimWhiteSpace(s.name.replace(/[^A-Za-z0-9 -]+/g, "-"))}.teskaset`,
        songs: new Set(present.map((e) => e.song)).size,
        missing: s.entries.length - present.length,
        skipped: [],
      });
    },
    setlistImport: () => {
      const first = library.setlists[0];
      if (!first) return fail("this set holds no setlist to import");
      const id = newId("setlist");
      const name = `${first.name} (imported)`;
      const entries = copyLines(first.entries);
      library.setlists.push({ id, name, notes: first.notes, entries, durationSeconds: first.durationSeconds, isFavorites: false });
      changed();
      return ok({
        setlist: id,
        name,
        lines: entries.length,
        added: 0,
        reused: entries.length,
        missing: entries.filter((e) => e.missing).length,
        skipped: [],
      });
    },
    setlistDelete: (setlist) =>
      ok(
        settled(() => {
          library.setlists = library.setlists.filter((s) => s.id !== setlist);
          if (selected === setlist) selectSetlist(library.setlists[0]?.id ?? null, true);
          changed();
        }),
      ),
    setlistSelect: (setlist) => ok(settled(() => selectSetlist(setlist, true))),
    setlistAddSong: (setlist, song) => {
      const id = newId("entry");
      const s = findSetlist(setlist);
      const found = songById(song);
      if (s && found) {
        s.entries.push(lineView(id, found));
        resync(setlist);
      }
      changed();
      return ok(id);
    },
    setlistAddFiles: (setlist) => ok(settled(() => importByNames(setlist, ["Encore.wav"]))),
    setlistRemoveEntry: (setlist, entry) =>
      ok(
        settled(() => {
          const s = findSetlist(setlist);
          const line = s?.entries.find((e) => e.id === entry);
          let answer: SongId | null = null;
          if (s && line) {
            s.entries = s.entries.filter((e) => e.id !== entry);
            answer = line.song;
            resync(setlist);
          } else if (s) {
            // One button serves both kinds of row: a line, or an exercise inside one.
            for (const e of s.entries) e.exercises = e.exercises.filter((x) => x.id !== entry);
          }
          changed();
          return answer;
        }),
      ),
    setlistMoveEntry: (setlist, entry, to) => {
      const s = findSetlist(setlist);
      const at = s ? s.entries.findIndex((e) => e.id === entry) : -1;
      if (s && at >= 0) {
        const [line] = s.entries.splice(at, 1);
        s.entries.splice(Math.min(Math.max(0, to), s.entries.length), 0, line);
        resync(setlist);
      }
      changed();
      return ok(undefined);
    },
    setlistDuplicateEntry: (setlist, entry) => {
      const s = findSetlist(setlist);
      const at = s ? s.entries.findIndex((e) => e.id === entry) : -1;
      const id = newId("entry");
      if (s && at >= 0) {
        s.entries.splice(at + 1, 0, copyLine(s.entries[at], id));
        resync(setlist);
      }
      changed();
      return ok(id);
    },
    setlistSetEntryColor: (setlist, entry, color) =>
      edit(findSetlist(setlist)?.entries.find((e) => e.id === entry), (line) => {
        line.color = color;
      }),
    setlistSetEntryNotes: (setlist, entry, notes) =>
      edit(findSetlist(setlist)?.entries.find((e) => e.id === entry), (line) => {
        line.notes = notes;
      }),

    // ---------------------------------------------------------- stage video, subtitles, idle media

    songImportVideo: (id) =>
      edit(songById(id), (song) => {
        song.video = madeUpVideo(`${song.folder}.mp4`);
      }),
    songClearVideo: (id) =>
      edit(songById(id), (song) => {
        song.video = null;
      }),
    songSetVideoFade: (id, fade) => {
      const hold = (ms: number) => clamp(Math.round(Number.isFinite(ms) ? ms : 0), 0, FADE_LONGEST_MS);
      return edit(songById(id), (song) => {
        song.videoFade = { inMs: hold(fade.inMs), outMs: hold(fade.outMs) };
      });
    },
    songSetVideoLoops: (id, loops) =>
      edit(songById(id), (song) => {
        song.videoLoops = loops;
      }),
    songImportSubtitles: (id) =>
      edit(songById(id), (song) => {
        const file = `${song.folder}.srt`;
        song.subtitles = { asset: `subtitles-${file}-${stamp()}`, file, importedAt: Date.now(), cues: STAND_IN_CUES.length };
      }),
    songClearSubtitles: (id) =>
      edit(songById(id), (song) => {
        song.subtitles = null;
      }),
    songSubtitles: (id) => {
      const subtitles = songById(id)?.subtitles;
      if (!subtitles) return ok([]);
      return ok(deepCopy(standInWrittenCues.get(subtitles.asset) ?? [...STAND_IN_CUES]));
    },
    songSaveSubtitles: (id, cues) => {
      const kept = cues
        .filter((c) => c.endMs > c.startMs && trimWhiteSpace(c.text) !== "")
        .map((c) => ({ ...c, text: writtenText(c.text) }))
        .sort((a, b) => a.startMs - b.startMs);
      if (kept.length === 0) return fail("there are no lines to save — each needs some text and an end after its start");
      const song = songById(id);
      if (song) {
        const file = `${song.folder}.srt`;
        const asset = `subtitles-${file}-${stamp()}`;
        song.subtitles = { asset, file, importedAt: Date.now(), cues: kept.length };
        standInWrittenCues.set(asset, kept);
      }
      changed();
      return ok(undefined);
    },
    idleAudioImport: () => {
      library.idleAudio = { asset: `audio-idle-${stamp()}`, file: "idle.mp3", importedAt: Date.now() };
      changed();
      return ok(undefined);
    },
    idleAudioClear: () => {
      library.idleAudio = null;
      changed();
      return ok(undefined);
    },
    idleSetLevel: (level) => {
      library.idleAudioLevel = clamp(Math.round(Number.isFinite(level) ? level : 100), 0, 100);
      changed();
      return ok(undefined);
    },
    idleLoopSet: (up) =>
      ok(
        settled((): IdleLoop => {
          if (!up) {
            moveIdle("down");
            return "down";
          }
          // The backend's show is never under way, so up is always the press before the show:
          // the first song cued and the loop up.
          if (snap.index !== 0 && queue().length > 0) selectIndex(0);
          snap.context = "idle";
          moveIdle("ready");
          return "ready";
        }),
      ),
    idleVideoImport: () => {
      library.idleVideo = madeUpVideo("idle.mp4");
      changed();
      return ok(undefined);
    },
    idleVideoClear: () => {
      library.idleVideo = null;
      changed();
      return ok(undefined);
    },
    videoOutputSnapshot: () => ok({ separateWindow: false, open: false, display: null, enabled: false, displays: [] }),
    videoOutputOpen: () => fail("a browser tab cannot open a window on another screen"),
    videoOutputClose: () => ok(undefined),
    videoReport: () => ok(undefined),
    watchVideoOutput: (handler) => {
      videoOutputWatchers.add(handler);
      return ok(() => void videoOutputWatchers.delete(handler));
    },

    // ---------------------------------------------------------- outputs and controllers

    outputs: () => ok(outputsView()),
    setMixOutput: (mix, device, channels) => {
      if (screenRoute && mix === "monitors" && device === SCREEN.id && channels.length > 0) return fail(MONITORS_ON_SCREEN);
      mixes[mix] = channels.length === 0 ? null : { device, channels: [...channels] };
      publish({ type: "OutputChanged", role: mix === "pa" ? "backing" : "click" });
      return ok(undefined);
    },
    clearMixOutput: (mix) => {
      mixes[mix] = null;
      publish({ type: "OutputChanged", role: mix === "pa" ? "backing" : "click" });
      return ok(undefined);
    },
    setMonitorInclude: (role, included) => {
      monitor[role] = included;
      publish({ type: "OutputChanged", role });
      return ok(undefined);
    },
    applyStageLayout: (device) => {
      if (screenRoute) return fail(ROUTE_ADVICE);
      const iface = offered.find((d) => d.id === device);
      if (!iface) return fail(`${device} is not connected`);
      if (iface.outputChannels < 4) {
        return fail(`${iface.name} shows ${iface.outputChannels} outputs, and the click needs outputs 3–4`);
      }
      settled(() => {
        mixes.pa = { device, channels: [1, 2] };
        mixes.monitors = { device, channels: [3, 4] };
        monitor.backing = false;
        monitor.click = true;
        for (const role of TRACK_ROLES) publish({ type: "OutputChanged", role });
      });
      return ok(undefined);
    },
    controllerMapping: () => ok(deepCopy(bindings)),
    controllerLearnState: () => ok(deepCopy(learn)),
    controllerLearnStart: (command) => {
      learn = { state: "listening", command };
      publish({ type: "MidiLearnStateChanged" });
      return ok(undefined);
    },
    controllerLearnCancel: () => {
      learn = { state: "idle" };
      publish({ type: "MidiLearnStateChanged" });
      return ok(undefined);
    },
    controllerLearnAcknowledge: () => {
      if (learn.state === "captured") learn = { state: "idle" };
      publish({ type: "MidiLearnStateChanged" });
      return ok(undefined);
    },
    controllerUnbind: (trigger) => {
      const removed = bindings.filter((b) => sameTrigger(b.trigger, trigger));
      bindings = bindings.filter((b) => !sameTrigger(b.trigger, trigger));
      publish({ type: "ControllerMappingChanged" });
      return ok(removed[0]?.command ?? null);
    },
    controllerConfirmPanic: () => ok(confirmPanic),
    controllerSetConfirmPanic: (confirm) => {
      confirmPanic = confirm;
      return ok(undefined);
    },

    // ---------------------------------------------------------- Bluetooth: no radio, and no pretend device
    // (unless the address asks for the stand-in radio, whose operations replace these below)

    devices: () => ok([]),
    bluetoothScan: () => {
      publish({ type: "BluetoothScanUpdated" });
      return ok(undefined);
    },
    bluetoothScanState: () => ok({ scanning: false, heard: [], error: null }),
    deviceAdd: () => fail(NO_ENGINE),
    deviceConnect: () => fail(NO_ENGINE),
    deviceDisconnect: () => fail(NO_ENGINE),
    deviceForget: () => fail(NO_ENGINE),
    deviceSignalHex: () => ok(null),
    deviceSignalSave: () => fail(NO_ENGINE),
    deviceSignalTest: () => fail(NO_ENGINE),
    deviceSignalRename: () => fail(NO_ENGINE),
    deviceSignalMove: () => fail(NO_ENGINE),
    deviceSignalDelete: () => fail(NO_ENGINE),
    deviceSignalLoadFile: () => ok(null),
    deviceReplace: () => fail(NO_ENGINE),
    deviceUsage: () => ok({ signals: 0, songs: 0, cues: 0 }),
    deviceCuesMove: () => fail(NO_ENGINE),
    songCueAdd: () => fail(NO_ENGINE),
    songCueAddAtPlayhead: () => fail(NO_ENGINE),
    songCueUpdate: () => fail(NO_ENGINE),
    songCueDelete: () => fail(NO_ENGINE),

    // ---------------------------------------------------------- application: local storage is the whole store

    appInfo: () => ok({ version: "preview", shellVersion: "—" }),
    appSettings: () => ok(settingsAnswer()),
    setTheme: (theme) => {
      cacheTheme(theme);
      return ok({ theme, keybindings: cachedKeybindings() });
    },
    setKeybinding: (action, binding) => {
      const next = { ...cachedKeybindings() };
      if (binding === null) delete next[action];
      else next[action] = binding;
      cacheKeybindings(next);
      return ok(settingsAnswer(next));
    },
    resetKeybindings: () => {
      cacheKeybindings({});
      return ok(settingsAnswer({}));
    },
    openExternal: (url) => {
      window.open(url, "_blank", "noopener,noreferrer");
      return ok(undefined);
    },
    watchDrags: (_handler: (state: DragState) => void): Promise<Unsubscribe> => ok(() => {}),
    importDroppedFiles: (setlist, files) => ok(settled(() => importByNames(setlist, files))),
  };
  if (radio) Object.assign(bridge, radio.operations);
  return bridge;
}
