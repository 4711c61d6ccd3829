// What the page can ask of the core: the one interface every store and view reads and acts
// through, served by the desktop shell or, in a plain browser, by the preview.
import type {
  AppInfo,
  AppSettings,
  AudioDeviceInfo,
  Binding,
  Command,
  CommandOutcome,
  CueChange,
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

export type DragState = "over" | "left" | "dropped";
export type Unsubscribe = () => void;

export interface EngineBridge {
  readonly kind: "desktop" | "browser";
  readonly dropsHandledByCore: boolean;

  // engine and transport
  snapshot(): Promise<EngineSnapshot>;
  dispatch(command: Command): Promise<CommandOutcome>;
  seek(position: Frames): Promise<void>;
  playFrom(song: SongId, position: Frames): Promise<void>;
  setMode(mode: Mode): Promise<void>;
  audioDevices(): Promise<AudioDeviceInfo[]>;
  midiPorts(): Promise<MidiPortInfo[]>;
  subscribe(handler: (envelope: EventEnvelope) => void): Promise<Unsubscribe>;

  // library, songs and setlists
  librarySnapshot(): Promise<LibraryView | null>;
  /** Why the library could not be opened at start-up, or null. */
  libraryFailure(): Promise<string | null>;
  /** Where this run's log is being written; null while it is kept in memory. */
  runLog(): Promise<string | null>;
  /** The documents whose changes could not be written yet, with why. */
  unsavedChanges(): Promise<UnsavedChange[]>;
  /** The imports and media saves the library's disk did not take, by their text, while that lasts. */
  mediaNotSaved(): Promise<string[]>;
  songUpdate(id: SongId, name: string, artist: string, notes: string): Promise<void>;
  songPinAdd(id: SongId, position: Frames, text: string): Promise<PinId>;
  songPinSetText(id: SongId, pin: PinId, text: string): Promise<void>;
  songPinRemove(id: SongId, pin: PinId): Promise<void>;
  songMarkerAdd(id: SongId, position: Frames, kind: MarkerKind, label: string): Promise<MarkerId>;
  songMarkerEdit(id: SongId, marker: MarkerId, kind: MarkerKind, label: string): Promise<void>;
  songMarkerMove(id: SongId, marker: MarkerId, position: Frames): Promise<void>;
  songMarkerRemove(id: SongId, marker: MarkerId): Promise<void>;
  songRemove(id: SongId): Promise<number>;
  /** What the new file brings (damage, tracks at another rate), or null when nothing was chosen. */
  songImportAudio(id: SongId, role: TrackRole): Promise<RoleImported | null>;
  songClearAudio(id: SongId, role: TrackRole): Promise<void>;
  songSetLevel(id: SongId, level: number): Promise<void>;
  setlistCreate(name: string): Promise<SetlistId>;
  setlistRename(setlist: SetlistId, name: string): Promise<void>;
  setlistDuplicate(setlist: SetlistId): Promise<SetlistId>;
  setlistExport(setlist: SetlistId): Promise<Exported | null>;
  setlistImport(): Promise<SetlistImported | null>;
  setlistDelete(setlist: SetlistId): Promise<void>;
  setlistSelect(setlist: SetlistId): Promise<void>;
  setlistAddSong(setlist: SetlistId, song: SongId): Promise<SetlistEntryId>;
  setlistAddFiles(setlist: SetlistId): Promise<Imported>;
  setlistRemoveEntry(setlist: SetlistId, entry: SetlistEntryId): Promise<SongId | null>;
  setlistMoveEntry(setlist: SetlistId, entry: SetlistEntryId, to: number): Promise<void>;
  setlistDuplicateEntry(setlist: SetlistId, entry: SetlistEntryId): Promise<SetlistEntryId>;
  setlistSetEntryColor(setlist: SetlistId, entry: SetlistEntryId, color: ColorLabel | null): Promise<void>;
  setlistSetEntryNotes(setlist: SetlistId, entry: SetlistEntryId, notes: string): Promise<void>;

  // stage video, subtitles and idle media
  songImportVideo(id: SongId): Promise<void>;
  songClearVideo(id: SongId): Promise<void>;
  songSetVideoFade(id: SongId, fade: VideoFadeView): Promise<void>;
  songSetVideoLoops(id: SongId, loops: boolean): Promise<void>;
  songImportSubtitles(id: SongId): Promise<void>;
  songClearSubtitles(id: SongId): Promise<void>;
  songSubtitles(id: SongId): Promise<CueView[]>;
  songSaveSubtitles(id: SongId, cues: CueView[]): Promise<void>;
  idleAudioImport(): Promise<void>;
  idleAudioClear(): Promise<void>;
  idleSetLevel(level: number): Promise<void>;
  idleLoopSet(up: boolean): Promise<IdleLoop>;
  idleVideoImport(): Promise<void>;
  idleVideoClear(): Promise<void>;
  videoOutputSnapshot(): Promise<VideoOutputView>;
  videoOutputOpen(display: string): Promise<void>;
  videoOutputClose(): Promise<void>;
  videoReport(report: StageVideoReport): Promise<void>;
  watchVideoOutput(handler: () => void): Promise<Unsubscribe>;

  // outputs and MIDI controllers
  outputs(): Promise<OutputsView>;
  setMixOutput(mix: Mix, device: string, channels: number[]): Promise<void>;
  clearMixOutput(mix: Mix): Promise<void>;
  setMonitorInclude(role: TrackRole, included: boolean): Promise<void>;
  applyStageLayout(device: string): Promise<void>;
  controllerMapping(): Promise<Binding[]>;
  controllerLearnState(): Promise<LearnState>;
  controllerLearnStart(command: Command): Promise<void>;
  controllerLearnCancel(): Promise<void>;
  controllerLearnAcknowledge(): Promise<void>;
  controllerUnbind(trigger: MidiTrigger): Promise<Command | null>;
  controllerConfirmPanic(): Promise<boolean>;
  controllerSetConfirmPanic(confirm: boolean): Promise<void>;

  // Bluetooth devices and timeline cues
  devices(): Promise<DeviceView[]>;
  bluetoothScan(): Promise<void>;
  bluetoothScanState(): Promise<ScanView>;
  deviceAdd(peripheral: string): Promise<DeviceId>;
  deviceConnect(device: DeviceId): Promise<void>;
  deviceDisconnect(device: DeviceId): Promise<void>;
  deviceForget(device: DeviceId): Promise<void>;
  deviceSignalHex(device: DeviceId, signal: SignalId): Promise<string | null>;
  deviceSignalSave(device: DeviceId, draft: SignalDraft): Promise<SignalId>;
  deviceSignalTest(device: DeviceId, draft: SignalDraft): Promise<SignalId>;
  deviceSignalRename(device: DeviceId, signal: SignalId, name: string): Promise<void>;
  deviceSignalMove(device: DeviceId, signal: SignalId, index: number): Promise<void>;
  deviceSignalDelete(device: DeviceId, signal: SignalId): Promise<void>;
  deviceSignalLoadFile(): Promise<LoadedSignal | null>;
  deviceReplace(device: DeviceId, peripheral: string): Promise<void>;
  deviceUsage(device: DeviceId): Promise<DeviceUsage>;
  deviceCuesMove(from: DeviceId, to: DeviceId, signals: Record<SignalId, SignalId>): Promise<number>;
  songCueAdd(song: SongId, seconds: number, device: DeviceId, signal: SignalId): Promise<TimelineEventId>;
  songCueAddAtPlayhead(song: SongId, device: DeviceId, signal: SignalId): Promise<TimelineEventId>;
  songCueUpdate(song: SongId, cue: TimelineEventId, change: CueChange): Promise<void>;
  songCueDelete(song: SongId, cue: TimelineEventId): Promise<void>;

  // application and window
  appInfo(): Promise<AppInfo>;
  appSettings(): Promise<AppSettings>;
  setTheme(theme: Theme): Promise<AppSettings>;
  setKeybinding(action: string, binding: string | null): Promise<AppSettings>;
  resetKeybindings(): Promise<AppSettings>;
  openExternal(url: string): Promise<void>;
  watchDrags(handler: (state: DragState) => void): Promise<Unsubscribe>;
  importDroppedFiles(setlist: SetlistId, files: string[]): Promise<Imported>;
}
