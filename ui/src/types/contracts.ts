// The JSON shapes that cross between the core and the page, as the page sees them.
// Identities are opaque strings: the page compares them for equality and hands them back,
// never parses, builds or orders them. Frames are whole frame counts at the song's rate.

export type SongId = string;
export type SetlistId = string;
export type SetlistEntryId = string;
export type ShowId = string;
export type PinId = string;
export type MarkerId = string;
export type DeviceId = string;
export type SignalId = string;
export type TimelineEventId = string;
export type AssetId = string;
export type AudioDeviceId = string;
export type MidiPortId = string;
export type Frames = number;

// ---------------------------------------------------------------- engine and transport

export type TrackRole = "backing" | "click" | "guide";
/** The order in which every per-role control is laid out. */
export const TRACK_ROLES: readonly TrackRole[] = ["backing", "click", "guide"];

export type TransportContext = "idle" | "playing" | "paused" | "finished";
export type Mode = "backstage" | "show";
export type IdleLoop = "down" | "ready" | "held" | "over";

export type Feature =
  | "audio"
  | "playback"
  | "controllers"
  | "plugins"
  | "devices"
  | "video"
  | "lyrics"
  | "lighting"
  | "automation"
  | "mixer"
  | "editor";

export type FeatureStatus =
  | { state: "available" }
  | { state: "unavailable"; reason: string }
  | { state: "notImplemented" };

export type FeatureRegistry = Partial<Record<Feature, FeatureStatus>>;

/**
 * The sound server as TESKA's outputs meet it: "reconnecting" while the server is away and TESKA
 * is reopening its outputs by itself; for the first 10 s after a trouble the musician was shown
 * (the server away, or not answering), "back" once the song sounds again on every output, and
 * "answers" while the song does not play.
 */
export type SoundServer = "connected" | "reconnecting" | "back" | "answers";

/**
 * One of TESKA's output streams muted or turned down in the desktop's system mixer. `output` is
 * the stream's label there ("PA", "Monitors", or "PA and Monitors" for one interface carrying
 * both); `volume` is the fraction of the mixer's 100 %, 0 to 1.
 */
export interface OutsideLevel {
  output: string;
  muted: boolean;
  volume: number;
}

export type Command =
  | { type: "Play" }
  | { type: "Pause" }
  | { type: "Stop" }
  | { type: "Restart" }
  | { type: "PreviousSong" }
  | { type: "NextSong" }
  | { type: "SelectSong"; songId: SongId }
  | { type: "SelectSongAt"; index: number }
  | { type: "SelectSetlist"; setlistId: SetlistId }
  | { type: "ToggleClick" }
  | { type: "ToggleGuide" }
  | { type: "SetVolume"; level: number }
  | { type: "SetTrackVolume"; role: TrackRole; level: number }
  | { type: "SendDeviceSignal"; deviceId: DeviceId; signalId: SignalId }
  | { type: "NextDeviceSignal"; deviceId: DeviceId }
  | { type: "Panic" }
  | { type: "ReloadAudio" }
  | { type: "EnterShowMode" }
  | { type: "ExitShowMode" };

export type CommandType = Command["type"];

export type CommandOutcome = { accepted: true } | { accepted: false; reason: string };

/** One output the engine has open for the loaded song, named as the system mixer shows it. */
export interface OpenOutput {
  output: string;
  device: AudioDeviceId;
  deviceName: string;
  /** Song audio has been played on it since it opened. */
  sounding: boolean;
}

/** A mix the loaded song does not play as configured, and where it plays instead (null: nowhere). */
export interface RoutingNote {
  mix: Mix;
  problem: string;
  playingOn: string | null;
}

export interface EngineSnapshot {
  context: TransportContext;
  showMode: boolean;
  mode: Mode;
  setlist: SetlistId | null;
  song: SongId | null;
  nextSong: SongId | null;
  index: number | null;
  length: number;
  position: Frames;
  duration: Frames;
  sampleRate: number;
  tracks: Partial<Record<TrackRole, boolean>>;
  /** Changes during the run: a feature that was unavailable can come back. */
  features: FeatureRegistry;
  soundServer: SoundServer;
  /** Only the streams not at full level; empty when every one plays at 100 %. */
  outsideLevels: OutsideLevel[];
  /** The loaded song's open outputs, the PA's first; empty without a loaded song. */
  outputs: OpenOutput[];
  /** What of the loaded song's routing is not heard as configured now, the PA first. */
  routing: RoutingNote[];
  audioBackend: string;
  midiBackend: string;
  underruns: number;
  volume: number;
  trackVolumes: Partial<Record<TrackRole, number>>;
  idle: IdleLoop;
  idlePress: "ready" | "held";
}

export type Event =
  | { type: "ShowOpened"; showId: ShowId }
  | { type: "ShowClosed"; showId: ShowId }
  | { type: "SetlistSelected"; setlistId: SetlistId }
  | { type: "SongSelected"; songId: SongId; index: number }
  | { type: "SongStarted"; songId: SongId }
  | { type: "SongFinished"; songId: SongId }
  | { type: "PlaybackPaused"; songId: SongId; position: Frames }
  | { type: "PlaybackResumed"; songId: SongId; position: Frames }
  | { type: "PlaybackStopped"; songId: SongId }
  | { type: "PlaybackPositionChanged"; songId: SongId; position: Frames; duration: Frames }
  | { type: "PreloadCompleted"; songId: SongId }
  | { type: "PreloadFailed"; songId: SongId; reason: string }
  | { type: "TrackEnabledChanged"; role: TrackRole; enabled: boolean }
  | { type: "PracticeLoopChanged" }
  | { type: "PlaybackRateChanged" }
  | { type: "GuitarRemovalChanged" }
  | { type: "MetronomeChanged" }
  | { type: "PracticeLoopWrapped"; songId: SongId }
  | { type: "MetronomeBeat"; beat: number; bpm: number }
  | { type: "OutputChanged"; role: TrackRole }
  | { type: "AudioDeviceChanged"; device: AudioDeviceId | null }
  | { type: "AudioDeviceLost"; device: AudioDeviceId }
  | { type: "AudioStreamRecovered" }
  | { type: "ControllerConnected"; port: MidiPortId; name: string }
  | { type: "ControllerDisconnected"; port: MidiPortId }
  | { type: "MidiLearnStateChanged" }
  | { type: "ControllerMappingChanged" }
  | { type: "DevicesChanged" }
  | { type: "DeviceConnectionChanged"; deviceId: DeviceId }
  | { type: "DeviceSignalSent"; deviceId: DeviceId; signalId: SignalId; acknowledged: boolean }
  | { type: "DeviceSignalFailed"; deviceId: DeviceId; signalId: SignalId | null; reason: string }
  | { type: "BluetoothScanUpdated" }
  | { type: "TimelineCueReached"; songId: SongId; eventId: TimelineEventId }
  | { type: "ShowModeEntered" }
  | { type: "ShowModeExited" }
  | { type: "IdleLoopChanged"; idle: IdleLoop }
  | { type: "PanicTriggered" }
  | { type: "PanicArmed" }
  | { type: "CommandRejected"; command: string; reason: string }
  | { type: "ProjectChanged" }
  | { type: "ProjectSaveFailed"; reason: string }
  | { type: "RecoveryCompleted"; restored: boolean }
  | { type: "RecoveryFailed"; reason: string }
  | { type: "EngineFault"; reason: string }
  | {
      type: "TrackFileChanged";
      songId: SongId;
      role: TrackRole;
      change: "rewritten" | "unreadable" | "unfit" | "replaced" | "removed";
      file: string;
      sampleRate: number;
      at: Frames;
      lasts: Frames | null;
      songLasts: Frames | null;
      error: string;
      playing: boolean;
    };

export type EventType = Event["type"];

export interface EventEnvelope {
  sequence: number;
  at: number;
  event: Event;
}

// ---------------------------------------------------------------- library

export type ColorLabel = "red" | "orange" | "yellow" | "green" | "blue" | "purple" | "grey";
export type MarkerKind = "intro" | "verse" | "chorus" | "solo" | "bridge" | "ending" | "other";

export interface Problem {
  where: string;
  message: string;
}

export interface Exercise {
  id: SetlistEntryId;
  label: string;
  loopStart: Frames;
  loopEnd: Frames;
  targetTempo: number | null;
  currentTempo: number | null;
  /** Left out by the core when empty. */
  notes?: string;
}

export interface EntryView {
  id: SetlistEntryId;
  song: SongId;
  title: string;
  artist: string;
  color: ColorLabel | null;
  notes: string;
  durationSeconds: number | null;
  missing: boolean;
  level: number;
  exercises: Exercise[];
}

export interface SetlistView {
  id: SetlistId;
  name: string;
  notes: string;
  entries: EntryView[];
  durationSeconds: number | null;
  isFavorites: boolean;
}

export interface AudioFileView {
  file: string;
  importedAt: number;
}

export interface PinView {
  id: PinId;
  position: Frames;
  text: string;
}

export interface MarkerView {
  id: MarkerId;
  position: Frames;
  kind: MarkerKind;
  label: string;
}

export interface TimelineCueView {
  id: TimelineEventId;
  position: Frames;
  seconds: number | null;
  deviceId: DeviceId;
  signalId: SignalId;
}

export interface VideoView {
  asset: AssetId;
  file: string;
  importedAt: number;
  width: number | null;
  height: number | null;
  fps: number | null;
  codec: string | null;
  advice: string[];
}

export interface VideoFadeView {
  inMs: number;
  outMs: number;
}

export interface SubtitlesView {
  asset: AssetId;
  file: string;
  importedAt: number;
  cues: number;
}

export interface SongView {
  id: SongId;
  name: string;
  artist: string;
  notes: string;
  folder: string;
  audio: Partial<Record<TrackRole, AudioFileView>>;
  missingRoles: TrackRole[];
  durationSeconds: number | null;
  problems: string[];
  /** Of the problems, what became of the song's files the last time it played; absent when nothing did. */
  changes?: string[];
  pins: PinView[];
  markers: MarkerView[];
  cues: TimelineCueView[];
  favorite: boolean;
  video: VideoView | null;
  videoFade: VideoFadeView;
  videoLoops: boolean;
  subtitles: SubtitlesView | null;
}

export interface IdleAudioView {
  asset: AssetId;
  file: string;
  importedAt: number;
}

export interface LibraryView {
  setlists: SetlistView[];
  songs: SongView[];
  idleVideo: VideoView | null;
  idleAudio: IdleAudioView | null;
  idleAudioLevel: number;
  problems: Problem[];
}

export interface Imported {
  added: number;
  skipped: string[];
  /** What reading the new songs' files found: damage, a file that cannot be read to its end. */
  problems: string[];
}

/** What attaching a file to a song's track found, as the song tells it. */
export interface RoleImported {
  problems: string[];
}

export interface Exported {
  file: string;
  songs: number;
  missing: number;
  skipped: string[];
}

export interface SetlistImported {
  setlist: SetlistId;
  name: string;
  lines: number;
  added: number;
  reused: number;
  missing: number;
  skipped: string[];
}

// ---------------------------------------------------------------- stage video and subtitles

export interface CueView {
  startMs: number;
  endMs: number;
  text: string;
}

export interface DisplayView {
  name: string;
  width: number;
  height: number;
  holdsControls: boolean;
}

export interface VideoOutputView {
  separateWindow: boolean;
  open: boolean;
  display: string | null;
  enabled: boolean;
  displays: DisplayView[];
}

export interface StageVideoReport {
  layer: "song" | "idle" | "none";
  playing: boolean;
  seconds: number;
  shownFrames: number;
  droppedFrames: number;
  waiting: number;
  stalled: number;
  seeks: number;
  rateChanges: number;
  playbackRate: number;
  driftMs: number | null;
  readings: number;
  longestGapMs: number;
  bufferedAheadSeconds: number | null;
  width: number;
  height: number;
}

// ---------------------------------------------------------------- outputs, interfaces, MIDI ports

export type Mix = "pa" | "monitors";

export interface MixView {
  mix: Mix;
  device: AudioDeviceId | null;
  deviceName: string | null;
  connected: boolean;
  channels: number[];
  reachable: boolean;
  problem: string | null;
  /** Where the loaded song plays this mix now (null: no song is open, or it plays it nowhere). */
  playingOn?: AudioDeviceId | null;
  playingOnName?: string | null;
}

export interface AudioDeviceInfo {
  id: AudioDeviceId;
  name: string;
  outputChannels: number;
  defaultSampleRate: number;
  isDefault: boolean;
}

export interface OutputsView {
  pa: MixView;
  monitors: MixView;
  monitorBacking: boolean;
  monitorClick: boolean;
  monitorGuide: boolean;
  stageLayout: AudioDeviceId | null;
  advice: string | null;
  devices: AudioDeviceInfo[];
  problems: string[];
  /** A song is open on the outputs: `playingOn` says where each mix plays. */
  songOpen?: boolean;
}

export interface MidiPortInfo {
  id: MidiPortId;
  name: string;
}

// ---------------------------------------------------------------- controllers

export type MidiTrigger =
  | { kind: "note"; channel: number; note: number }
  | { kind: "controlChange"; channel: number; controller: number }
  | { kind: "programChange"; channel: number; program: number };

export interface Binding {
  trigger: MidiTrigger;
  command: Command;
}

export type LearnState =
  | { state: "idle" }
  | { state: "listening"; command: Command }
  | { state: "captured"; command: Command; trigger: MidiTrigger };

// ---------------------------------------------------------------- Bluetooth devices and cues

export type LinkView = "connecting" | "connected" | "reconnecting" | "disconnected";
export type WriteView = "withoutResponse" | "withResponse";

export interface ReplyView {
  characteristic: string;
  prefix: string;
}

export interface SignalView {
  id: SignalId;
  name: string;
  byteCount: number;
  characteristic: string;
  write: WriteView;
  expect: ReplyView | null;
  leadMs: number | null;
  measuredLeadMs: number | null;
}

export interface CharacteristicView {
  uuid: string;
  service: string;
  canWrite: boolean;
  canWriteWithoutResponse: boolean;
  canNotify: boolean;
}

export interface DeviceView {
  id: DeviceId;
  name: string;
  link: LinkView;
  error: string | null;
  lastSent: SignalId | null;
  signals: SignalView[];
  characteristics: CharacteristicView[];
}

export interface HeardView {
  peripheral: string;
  name: string | null;
  rssi: number | null;
  deviceId: DeviceId | null;
}

export interface ScanView {
  scanning: boolean;
  heard: HeardView[];
  error: string | null;
}

export interface SignalDraft {
  id?: SignalId;
  name: string;
  characteristic: string;
  hex: string;
  write?: WriteView;
  expect?: ReplyView;
  leadMs?: number;
}

export interface DeviceUsage {
  signals: number;
  songs: number;
  cues: number;
}

export interface LoadedSignal {
  name: string;
  hex: string;
  byteCount: number;
}

/** The change record of a cue edit: an absent member leaves that part as it is. */
export interface CueChange {
  seconds?: number;
  deviceId?: DeviceId;
  signalId?: SignalId;
}

// ---------------------------------------------------------------- application

export type Theme = "dark" | "light" | "color";

export interface AppSettings {
  theme: Theme;
  keybindings: Record<string, string>;
  videoOutput?: { display: string | null; enabled: boolean };
}

/** A document whose change the core could not write yet, and why, in the musician's words. */
export interface UnsavedChange {
  name: string;
  reason: string;
}

export interface AppInfo {
  version: string;
  shellVersion: string;
}
