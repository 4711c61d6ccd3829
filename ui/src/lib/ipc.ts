// The page's only way into the core. Every store and view reads and acts through one
// EngineBridge; nothing else touches the shell's script interface.
import type {
  AppInfo,
  AppSettings,
  AudioDeviceInfo,
  Binding,
  Command,
  CommandOutcome,
  CueView,
  DeviceId,
  DeviceUsage,
  DeviceView,
  EngineSnapshot,
  EventEnvelope,
  Exported,
  IdleLoop,
  Imported,
  RoleImported,
  LearnState,
  LibraryView,
  LoadedSignal,
  MarkerId,
  MarkerKind,
  MidiPortInfo,
  MidiTrigger,
  Mix,
  Mode,
  OutputsView,
  PinId,
  ScanView,
  SetlistEntryId,
  SetlistId,
  SetlistImported,
  SignalDraft,
  SignalId,
  SongId,
  StageVideoReport,
  Theme,
  TimelineEventId,
  TrackRole,
  UnsavedChange,
  VideoFadeView,
  VideoOutputView,
  ColorLabel,
  Frames,
} from "../types/contracts";
import { injectedShell } from "./shell/types";
import { createBrowserBridge } from "./preview";
import type { DragState, EngineBridge, Unsubscribe } from "./bridge";

export { createBrowserBridge };
export type { DragState, EngineBridge, Unsubscribe };

export const EVENT_CHANNEL = "engine://event";
export const VIDEO_SCHEME = "video";
export const VIDEO_OUTPUT_CHANGED = "video://output-changed";

/** The shell's four window drag events. */
export const DRAG_ENTER = "shell://drag-enter";
export const DRAG_OVER = "shell://drag-over";
export const DRAG_LEAVE = "shell://drag-leave";
export const DROP = "shell://drop";

/** Whether the page runs inside the desktop web-view shell. */
export function isDesktopShell(): boolean {
  return injectedShell() != null;
}

let cached: EngineBridge | null = null;

/** The bridge of this page: chosen once, so a page can never talk to two engines. */
export function engineBridge(): EngineBridge {
  if (!cached) cached = isDesktopShell() ? createDesktopBridge() : createBrowserBridge();
  return cached;
}

export function setEngineBridge(bridge: EngineBridge): void {
  cached = bridge;
}

/**
 * The address of a media asset: the shell's loopback media address followed by the encoded id.
 * Null in a plain browser, which has nothing to play media from. Synchronous, because a video
 * element's source is set directly.
 */
export function videoUrl(asset: string): string | null {
  const shell = injectedShell();
  if (!shell || typeof shell.mediaBase !== "string" || shell.mediaBase === "") return null;
  const base = shell.mediaBase.endsWith("/") ? shell.mediaBase : `${shell.mediaBase}/`;
  return base + encodeURIComponent(asset);
}

// ---------------------------------------------------------------- the command map

/** A value that only carries a type: the command map is read at run time for its keys alone. */
function of<T>(): T {
  return undefined as T;
}

/** The arguments of a command that takes none: no key may be sent. */
type NoArgs = { readonly [key: string]: never };
const NONE: NoArgs = {};

/**
 * Every IPC command the page calls, with the argument keys it sends and the types of the
 * arguments and the answer. It is the page's half of the one list of commands both sides know:
 * the desktop bridge can send no command and no argument key that is not written here, and the
 * check against the program's own table (`teska --list-commands`) reads this map.
 */
export const COMMANDS = {
  // engine and transport
  engine_snapshot: { args: NONE, answer: of<EngineSnapshot>() },
  engine_dispatch: { args: { command: of<Command>() }, answer: of<CommandOutcome>() },
  transport_seek: { args: { position: of<Frames>() }, answer: of<void>() },
  transport_play_from: { args: { song: of<SongId>(), position: of<Frames>() }, answer: of<void>() },
  set_mode: { args: { mode: of<Mode>() }, answer: of<void>() },
  audio_devices: { args: NONE, answer: of<AudioDeviceInfo[]>() },
  midi_ports: { args: NONE, answer: of<MidiPortInfo[]>() },

  // library, songs and setlists
  library_snapshot: { args: NONE, answer: of<LibraryView | null>() },
  library_failure: { args: NONE, answer: of<string | null>() },
  run_log: { args: NONE, answer: of<string | null>() },
  unsaved_changes: { args: NONE, answer: of<UnsavedChange[]>() },
  media_not_saved: { args: NONE, answer: of<string[]>() },
  song_update: { args: { id: of<SongId>(), name: of<string>(), artist: of<string>(), notes: of<string>() }, answer: of<void>() },
  song_pin_add: { args: { id: of<SongId>(), position: of<Frames>(), text: of<string>() }, answer: of<PinId>() },
  song_pin_set_text: { args: { id: of<SongId>(), pin: of<PinId>(), text: of<string>() }, answer: of<void>() },
  song_pin_remove: { args: { id: of<SongId>(), pin: of<PinId>() }, answer: of<void>() },
  song_marker_add: {
    args: { id: of<SongId>(), position: of<Frames>(), kind: of<MarkerKind>(), label: of<string>() },
    answer: of<MarkerId>(),
  },
  song_marker_edit: {
    args: { id: of<SongId>(), marker: of<MarkerId>(), kind: of<MarkerKind>(), label: of<string>() },
    answer: of<void>(),
  },
  song_marker_move: { args: { id: of<SongId>(), marker: of<MarkerId>(), position: of<Frames>() }, answer: of<void>() },
  song_marker_remove: { args: { id: of<SongId>(), marker: of<MarkerId>() }, answer: of<void>() },
  song_remove: { args: { id: of<SongId>() }, answer: of<number>() },
  song_import_audio: { args: { id: of<SongId>(), role: of<TrackRole>() }, answer: of<RoleImported | null>() },
  song_clear_audio: { args: { id: of<SongId>(), role: of<TrackRole>() }, answer: of<void>() },
  song_set_level: { args: { id: of<SongId>(), level: of<number>() }, answer: of<void>() },
  setlist_create: { args: { name: of<string>() }, answer: of<SetlistId>() },
  setlist_rename: { args: { setlist: of<SetlistId>(), name: of<string>() }, answer: of<void>() },
  setlist_duplicate: { args: { setlist: of<SetlistId>() }, answer: of<SetlistId>() },
  setlist_export: { args: { setlist: of<SetlistId>() }, answer: of<Exported | null>() },
  setlist_import: { args: NONE, answer: of<SetlistImported | null>() },
  setlist_delete: { args: { setlist: of<SetlistId>() }, answer: of<void>() },
  setlist_select: { args: { setlist: of<SetlistId>() }, answer: of<void>() },
  setlist_add_song: { args: { setlist: of<SetlistId>(), song: of<SongId>() }, answer: of<SetlistEntryId>() },
  setlist_add_files: { args: { setlist: of<SetlistId>() }, answer: of<Imported>() },
  setlist_remove_entry: { args: { setlist: of<SetlistId>(), entry: of<SetlistEntryId>() }, answer: of<SongId | null>() },
  setlist_move_entry: { args: { setlist: of<SetlistId>(), entry: of<SetlistEntryId>(), to: of<number>() }, answer: of<void>() },
  setlist_duplicate_entry: { args: { setlist: of<SetlistId>(), entry: of<SetlistEntryId>() }, answer: of<SetlistEntryId>() },
  setlist_set_entry_color: {
    args: { setlist: of<SetlistId>(), entry: of<SetlistEntryId>(), color: of<ColorLabel | null>() },
    answer: of<void>(),
  },
  setlist_set_entry_notes: {
    args: { setlist: of<SetlistId>(), entry: of<SetlistEntryId>(), notes: of<string>() },
    answer: of<void>(),
  },

  // stage video, subtitles and idle media
  song_import_video: { args: { id: of<SongId>() }, answer: of<void>() },
  song_clear_video: { args: { id: of<SongId>() }, answer: of<void>() },
  song_set_video_fade: { args: { id: of<SongId>(), fade: of<VideoFadeView>() }, answer: of<void>() },
  song_set_video_loops: { args: { id: of<SongId>(), loops: of<boolean>() }, answer: of<void>() },
  song_import_subtitles: { args: { id: of<SongId>() }, answer: of<void>() },
  song_clear_subtitles: { args: { id: of<SongId>() }, answer: of<void>() },
  song_subtitles: { args: { id: of<SongId>() }, answer: of<CueView[]>() },
  song_save_subtitles: { args: { id: of<SongId>(), cues: of<CueView[]>() }, answer: of<void>() },
  idle_audio_import: { args: NONE, answer: of<void>() },
  idle_audio_clear: { args: NONE, answer: of<void>() },
  idle_set_level: { args: { level: of<number>() }, answer: of<void>() },
  idle_loop_set: { args: { up: of<boolean>() }, answer: of<IdleLoop>() },
  idle_video_import: { args: NONE, answer: of<void>() },
  idle_video_clear: { args: NONE, answer: of<void>() },
  video_output_snapshot: { args: NONE, answer: of<VideoOutputView>() },
  video_output_open: { args: { display: of<string>() }, answer: of<void>() },
  video_output_close: { args: NONE, answer: of<void>() },
  video_report: { args: { report: of<StageVideoReport>() }, answer: of<void>() },

  // outputs and MIDI controllers
  outputs_snapshot: { args: NONE, answer: of<OutputsView>() },
  set_mix_output: { args: { mix: of<Mix>(), device: of<string>(), channels: of<number[]>() }, answer: of<void>() },
  clear_mix_output: { args: { mix: of<Mix>() }, answer: of<void>() },
  set_monitor_include: { args: { role: of<TrackRole>(), included: of<boolean>() }, answer: of<void>() },
  use_stage_layout: { args: { device: of<string>() }, answer: of<void>() },
  controller_mapping: { args: NONE, answer: of<Binding[]>() },
  controller_learn_state: { args: NONE, answer: of<LearnState>() },
  controller_learn_start: { args: { command: of<Command>() }, answer: of<void>() },
  controller_learn_cancel: { args: NONE, answer: of<void>() },
  controller_learn_acknowledge: { args: NONE, answer: of<void>() },
  controller_unbind: { args: { trigger: of<MidiTrigger>() }, answer: of<Command | null>() },
  controller_confirm_panic: { args: NONE, answer: of<boolean>() },
  controller_set_confirm_panic: { args: { confirm: of<boolean>() }, answer: of<void>() },

  // Bluetooth devices and timeline cues
  devices: { args: NONE, answer: of<DeviceView[]>() },
  bluetooth_scan: { args: NONE, answer: of<void>() },
  bluetooth_scan_state: { args: NONE, answer: of<ScanView>() },
  device_add: { args: { peripheral: of<string>() }, answer: of<DeviceId>() },
  device_connect: { args: { deviceId: of<DeviceId>() }, answer: of<void>() },
  device_disconnect: { args: { deviceId: of<DeviceId>() }, answer: of<void>() },
  device_forget: { args: { deviceId: of<DeviceId>() }, answer: of<void>() },
  device_signal_hex: { args: { deviceId: of<DeviceId>(), signalId: of<SignalId>() }, answer: of<string | null>() },
  device_signal_save: { args: { deviceId: of<DeviceId>(), draft: of<SignalDraft>() }, answer: of<SignalId>() },
  device_signal_test: { args: { deviceId: of<DeviceId>(), draft: of<SignalDraft>() }, answer: of<SignalId>() },
  device_signal_rename: {
    args: { deviceId: of<DeviceId>(), signalId: of<SignalId>(), name: of<string>() },
    answer: of<void>(),
  },
  device_signal_move: {
    args: { deviceId: of<DeviceId>(), signalId: of<SignalId>(), index: of<number>() },
    answer: of<void>(),
  },
  device_signal_delete: { args: { deviceId: of<DeviceId>(), signalId: of<SignalId>() }, answer: of<void>() },
  device_signal_load_file: { args: NONE, answer: of<LoadedSignal | null>() },
  device_replace: { args: { deviceId: of<DeviceId>(), peripheral: of<string>() }, answer: of<void>() },
  device_usage: { args: { deviceId: of<DeviceId>() }, answer: of<DeviceUsage>() },
  device_cues_move: {
    args: { from: of<DeviceId>(), to: of<DeviceId>(), signals: of<Record<SignalId, SignalId>>() },
    answer: of<number>(),
  },
  song_cue_add: {
    args: { songId: of<SongId>(), seconds: of<number>(), deviceId: of<DeviceId>(), signalId: of<SignalId>() },
    answer: of<TimelineEventId>(),
  },
  song_cue_add_at_playhead: {
    args: { songId: of<SongId>(), deviceId: of<DeviceId>(), signalId: of<SignalId>() },
    answer: of<TimelineEventId>(),
  },
  song_cue_update: {
    args: {
      songId: of<SongId>(),
      cueId: of<TimelineEventId>(),
      seconds: of<number | null>(),
      deviceId: of<DeviceId | null>(),
      signalId: of<SignalId | null>(),
    },
    answer: of<void>(),
  },
  song_cue_delete: { args: { songId: of<SongId>(), cueId: of<TimelineEventId>() }, answer: of<void>() },

  // application
  app_info: { args: NONE, answer: of<AppInfo>() },
  app_settings: { args: NONE, answer: of<AppSettings>() },
  app_set_theme: { args: { theme: of<Theme>() }, answer: of<AppSettings>() },
  app_set_keybinding: { args: { action: of<string>(), binding: of<string | null>() }, answer: of<AppSettings>() },
  app_reset_keybindings: { args: NONE, answer: of<AppSettings>() },
};

type CommandMap = typeof COMMANDS;
export type CommandName = keyof CommandMap;
export type CommandArgs<C extends CommandName> = CommandMap[C]["args"];
export type CommandAnswer<C extends CommandName> = CommandMap[C]["answer"];

/** Each command the page calls with the argument keys it sends, in the map's order. */
export function pageCommands(): Record<string, string[]> {
  return Object.fromEntries(Object.entries(COMMANDS).map(([name, c]) => [name, Object.keys(c.args)]));
}

/** The desktop bridge: one IPC call per operation over the shell's script interface. */
export function createDesktopBridge(): EngineBridge {
  // The script interface is loaded on first use, not with the page. Only a command of the map,
  // with exactly its argument keys, can be sent.
  const call = async <C extends CommandName>(
    command: C,
    ...args: CommandArgs<C> extends NoArgs ? [] | [NoArgs] : [CommandArgs<C>]
  ): Promise<CommandAnswer<C>> => {
    const core = await import("./shell/core");
    return (await core.invoke(command, args[0] as Record<string, unknown> | undefined)) as CommandAnswer<C>;
  };
  const listen = async (event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> => {
    const ev = await import("./shell/event");
    return ev.listen(event, handler);
  };
  const nothing = async <C extends CommandName>(
    command: C,
    ...args: CommandArgs<C> extends NoArgs ? [] | [NoArgs] : [CommandArgs<C>]
  ): Promise<void> => {
    await call(command, ...args);
  };

  return {
    kind: "desktop",
    dropsHandledByCore: true,

    snapshot: () => call("engine_snapshot"),
    dispatch: (command) => call("engine_dispatch", { command }),
    seek: (position) => nothing("transport_seek", { position }),
    playFrom: (song, position) => nothing("transport_play_from", { song, position }),
    setMode: (mode) => nothing("set_mode", { mode }),
    audioDevices: () => call("audio_devices"),
    midiPorts: () => call("midi_ports"),
    subscribe: (handler) => listen(EVENT_CHANNEL, (payload) => handler(payload as EventEnvelope)),

    librarySnapshot: () => call("library_snapshot"),
    libraryFailure: () => call("library_failure"),
    runLog: () => call("run_log"),
    unsavedChanges: () => call("unsaved_changes"),
    mediaNotSaved: () => call("media_not_saved"),
    songUpdate: (id, name, artist, notes) => nothing("song_update", { id, name, artist, notes }),
    songPinAdd: (id, position, text) => call("song_pin_add", { id, position, text }),
    songPinSetText: (id, pin, text) => nothing("song_pin_set_text", { id, pin, text }),
    songPinRemove: (id, pin) => nothing("song_pin_remove", { id, pin }),
    songMarkerAdd: (id, position, kind, label) => call("song_marker_add", { id, position, kind, label }),
    songMarkerEdit: (id, marker, kind, label) => nothing("song_marker_edit", { id, marker, kind, label }),
    songMarkerMove: (id, marker, position) => nothing("song_marker_move", { id, marker, position }),
    songMarkerRemove: (id, marker) => nothing("song_marker_remove", { id, marker }),
    songRemove: (id) => call("song_remove", { id }),
    songImportAudio: (id, role) => call("song_import_audio", { id, role }),
    songClearAudio: (id, role) => nothing("song_clear_audio", { id, role }),
    songSetLevel: (id, level) => nothing("song_set_level", { id, level }),
    setlistCreate: (name) => call("setlist_create", { name }),
    setlistRename: (setlist, name) => nothing("setlist_rename", { setlist, name }),
    setlistDuplicate: (setlist) => call("setlist_duplicate", { setlist }),
    setlistExport: (setlist) => call("setlist_export", { setlist }),
    setlistImport: () => call("setlist_import", {}),
    setlistDelete: (setlist) => nothing("setlist_delete", { setlist }),
    setlistSelect: (setlist) => nothing("setlist_select", { setlist }),
    setlistAddSong: (setlist, song) => call("setlist_add_song", { setlist, song }),
    setlistAddFiles: (setlist) => call("setlist_add_files", { setlist }),
    setlistRemoveEntry: (setlist, entry) => call("setlist_remove_entry", { setlist, entry }),
    setlistMoveEntry: (setlist, entry, to) => nothing("setlist_move_entry", { setlist, entry, to }),
    setlistDuplicateEntry: (setlist, entry) => call("setlist_duplicate_entry", { setlist, entry }),
    setlistSetEntryColor: (setlist, entry, color) => nothing("setlist_set_entry_color", { setlist, entry, color }),
    setlistSetEntryNotes: (setlist, entry, notes) => nothing("setlist_set_entry_notes", { setlist, entry, notes }),

    songImportVideo: (id) => nothing("song_import_video", { id }),
    songClearVideo: (id) => nothing("song_clear_video", { id }),
    songSetVideoFade: (id, fade) => nothing("song_set_video_fade", { id, fade }),
    songSetVideoLoops: (id, loops) => nothing("song_set_video_loops", { id, loops }),
    songImportSubtitles: (id) => nothing("song_import_subtitles", { id }),
    songClearSubtitles: (id) => nothing("song_clear_subtitles", { id }),
    songSubtitles: (id) => call("song_subtitles", { id }),
    songSaveSubtitles: (id, cues) => nothing("song_save_subtitles", { id, cues }),
    idleAudioImport: () => nothing("idle_audio_import"),
    idleAudioClear: () => nothing("idle_audio_clear"),
    idleSetLevel: (level) => nothing("idle_set_level", { level: Math.round(level) }),
    idleLoopSet: (up) => call("idle_loop_set", { up }),
    idleVideoImport: () => nothing("idle_video_import"),
    idleVideoClear: () => nothing("idle_video_clear"),
    videoOutputSnapshot: () => call("video_output_snapshot"),
    videoOutputOpen: (display) => nothing("video_output_open", { display }),
    videoOutputClose: () => nothing("video_output_close"),
    videoReport: (report) => nothing("video_report", { report }),
    watchVideoOutput: (handler) => listen(VIDEO_OUTPUT_CHANGED, () => handler()),

    outputs: () => call("outputs_snapshot"),
    setMixOutput: (mix, device, channels) => nothing("set_mix_output", { mix, device, channels }),
    clearMixOutput: (mix) => nothing("clear_mix_output", { mix }),
    setMonitorInclude: (role, included) => nothing("set_monitor_include", { role, included }),
    applyStageLayout: (device) => nothing("use_stage_layout", { device }),
    controllerMapping: () => call("controller_mapping"),
    controllerLearnState: () => call("controller_learn_state"),
    controllerLearnStart: (command) => nothing("controller_learn_start", { command }),
    controllerLearnCancel: () => nothing("controller_learn_cancel"),
    controllerLearnAcknowledge: () => nothing("controller_learn_acknowledge"),
    controllerUnbind: (trigger) => call("controller_unbind", { trigger }),
    controllerConfirmPanic: () => call("controller_confirm_panic"),
    controllerSetConfirmPanic: (confirm) => nothing("controller_set_confirm_panic", { confirm }),

    devices: () => call("devices"),
    bluetoothScan: () => nothing("bluetooth_scan"),
    bluetoothScanState: () => call("bluetooth_scan_state"),
    deviceAdd: (peripheral) => call("device_add", { peripheral }),
    deviceConnect: (device) => nothing("device_connect", { deviceId: device }),
    deviceDisconnect: (device) => nothing("device_disconnect", { deviceId: device }),
    deviceForget: (device) => nothing("device_forget", { deviceId: device }),
    deviceSignalHex: (device, signal) => call("device_signal_hex", { deviceId: device, signalId: signal }),
    deviceSignalSave: (device, draft) => call("device_signal_save", { deviceId: device, draft }),
    deviceSignalTest: (device, draft) => call("device_signal_test", { deviceId: device, draft }),
    deviceSignalRename: (device, signal, name) =>
      nothing("device_signal_rename", { deviceId: device, signalId: signal, name }),
    deviceSignalMove: (device, signal, index) =>
      nothing("device_signal_move", { deviceId: device, signalId: signal, index }),
    deviceSignalDelete: (device, signal) => nothing("device_signal_delete", { deviceId: device, signalId: signal }),
    deviceSignalLoadFile: () => call("device_signal_load_file"),
    deviceReplace: (device, peripheral) => nothing("device_replace", { deviceId: device, peripheral }),
    deviceUsage: (device) => call("device_usage", { deviceId: device }),
    deviceCuesMove: (from, to, signals) => call("device_cues_move", { from, to, signals }),
    songCueAdd: (song, seconds, device, signal) =>
      call("song_cue_add", { songId: song, seconds, deviceId: device, signalId: signal }),
    songCueAddAtPlayhead: (song, device, signal) =>
      call("song_cue_add_at_playhead", { songId: song, deviceId: device, signalId: signal }),
    songCueUpdate: (song, cue, change) =>
      nothing("song_cue_update", {
        songId: song,
        cueId: cue,
        seconds: change.seconds ?? null,
        deviceId: change.deviceId ?? null,
        signalId: change.signalId ?? null,
      }),
    songCueDelete: (song, cue) => nothing("song_cue_delete", { songId: song, cueId: cue }),

    appInfo: () => call("app_info"),
    appSettings: () => call("app_settings"),
    setTheme: (theme) => call("app_set_theme", { theme }),
    setKeybinding: (action, binding) => call("app_set_keybinding", { action, binding }),
    resetKeybindings: () => call("app_reset_keybindings"),
    openExternal: async (url) => {
      const opener = await import("./shell/opener");
      await opener.openUrl(url);
    },
    watchDrags: async (handler) => {
      const ev = await import("./shell/event");
      const stops = await Promise.all([
        ev.listen(DRAG_ENTER, () => handler("over")),
        ev.listen(DRAG_OVER, () => handler("over")),
        ev.listen(DRAG_LEAVE, () => handler("left")),
        // The drop's paths are the core's business: the page never reads them.
        ev.listen(DROP, () => handler("dropped")),
      ]);
      return () => stops.forEach((stop) => stop());
    },
    importDroppedFiles: () => Promise.reject(new Error("dropped files are imported by the core")),
  };
}
