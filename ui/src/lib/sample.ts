// The sample show the detached preview backend runs on. It holds on purpose the states the
// views must draw well and that are awkward to make by hand: a missing song, a song without
// click or guide, a library problem, a monitor mix that will not be heard.
import type { AudioDeviceInfo, Binding, CueView, LibraryView, MarkerView, Mix, SongView } from "../types/contracts";

const RATE = 48000;
const at = (seconds: number) => Math.round(seconds * RATE);
const IMPORTED = Date.UTC(2024, 2, 10, 12, 0, 0);

const markers: MarkerView[] = [
  { id: "marker-1", position: at(0), kind: "intro", label: "Intro" },
  { id: "marker-2", position: at(16), kind: "verse", label: "Verse 1" },
  { id: "marker-3", position: at(48), kind: "chorus", label: "Chorus" },
  { id: "marker-4", position: at(80), kind: "verse", label: "Verse 2" },
  { id: "marker-5", position: at(112), kind: "chorus", label: "Chorus 2" },
  { id: "marker-6", position: at(144), kind: "solo", label: "Solo" },
  { id: "marker-7", position: at(176), kind: "bridge", label: "Bridge" },
  { id: "marker-8", position: at(208), kind: "ending", label: "Ending" },
];

const songs: SongView[] = [
  {
    id: "song-1",
    name: "Midnight Drive",
    artist: "The Late Shift",
    notes: "count in from the drums",
    folder: "midnight-drive",
    audio: {
      backing: { file: "backing.wav", importedAt: IMPORTED },
      click: { file: "click.wav", importedAt: IMPORTED },
      guide: { file: "guide.wav", importedAt: IMPORTED },
    },
    missingRoles: [],
    durationSeconds: 232.5,
    problems: [],
    pins: [
      { id: "pin-1", position: at(40), text: "watch the singer for the hold" },
      { id: "pin-2", position: at(170), text: "big ending, let it ring" },
    ],
    markers,
    cues: [],
    favorite: true,
    video: null,
    videoFade: { inMs: 0, outMs: 0 },
    videoLoops: false,
    subtitles: null,
  },
  {
    id: "song-2",
    name: "Open Road",
    artist: "The Late Shift",
    notes: "",
    folder: "open-road",
    audio: { backing: { file: "backing.flac", importedAt: IMPORTED } },
    missingRoles: ["click", "guide"],
    durationSeconds: 198,
    problems: [],
    pins: [],
    markers: [],
    cues: [],
    favorite: false,
    video: null,
    videoFade: { inMs: 0, outMs: 0 },
    videoLoops: false,
    subtitles: null,
  },
];

export const SAMPLE_LIBRARY: LibraryView = {
  setlists: [
    {
      id: "setlist-1",
      name: "Main Set",
      notes: "",
      entries: [
        {
          id: "entry-1",
          song: "song-1",
          title: "Midnight Drive",
          artist: "The Late Shift",
          color: "green",
          notes: "capo 2",
          durationSeconds: 232.5,
          missing: false,
          level: 1,
          exercises: [],
        },
        {
          id: "entry-2",
          song: "song-2",
          title: "Open Road",
          artist: "The Late Shift",
          color: null,
          notes: "",
          durationSeconds: 198,
          missing: false,
          level: 1,
          exercises: [],
        },
        {
          id: "entry-3",
          song: "song-gone",
          title: "Missing song",
          artist: "",
          color: null,
          notes: "",
          durationSeconds: null,
          missing: true,
          level: 1,
          exercises: [],
        },
      ],
      durationSeconds: null,
      isFavorites: false,
    },
    {
      id: "setlist-2",
      name: "Acoustic Set",
      notes: "",
      entries: [
        {
          id: "entry-4",
          song: "song-2",
          title: "Open Road",
          artist: "The Late Shift",
          color: null,
          notes: "",
          durationSeconds: 198,
          missing: false,
          level: 1,
          exercises: [],
        },
      ],
      durationSeconds: 198,
      isFavorites: false,
    },
  ],
  songs,
  idleVideo: null,
  idleAudio: null,
  idleAudioLevel: 100,
  problems: [{ where: "Main Set", message: "a line names song song-gone, which is not in this library" }],
};

export const SAMPLE_DEVICES: readonly AudioDeviceInfo[] = [
  { id: "built-in", name: "Built-in Output", outputChannels: 2, defaultSampleRate: 48000, isDefault: true },
  { id: "rack-20", name: "Rack Interface 20", outputChannels: 20, defaultSampleRate: 48000, isDefault: false },
  { id: "desk-4", name: "Desk Interface 4", outputChannels: 4, defaultSampleRate: 48000, isDefault: false },
];

/** The band monitors sit on outputs the built-in output does not have, so they will not be heard. */
export const SAMPLE_MIXES: Record<Mix, { device: string; channels: number[] }> = {
  pa: { device: "built-in", channels: [1, 2] },
  monitors: { device: "built-in", channels: [3, 4] },
};

export const SAMPLE_BINDINGS: readonly Binding[] = [
  { trigger: { kind: "controlChange", channel: 0, controller: 64 }, command: { type: "Play" } },
  { trigger: { kind: "programChange", channel: 0, program: 1 }, command: { type: "SelectSongAt", index: 1 } },
];

/** The one route a tablet lists when its hub has handed the sound to the television. */
export const SCREEN: AudioDeviceInfo = {
  id: "LG TV",
  name: "LG TV",
  outputChannels: 2,
  defaultSampleRate: 48000,
  isDefault: true,
};

export const STAND_IN_CUES: readonly CueView[] = [
  { startMs: 1000, endMs: 4000, text: "First line of the song" },
  { startMs: 4500, endMs: 8000, text: "And the second one\nover two lines" },
  { startMs: 9000, endMs: 12000, text: "Sing it back to us" },
];

export const PLAYABLE: readonly string[] = ["wav", "flac", "aiff", "aif", "ogg", "mp3"];

/** The longest video fade each way, in milliseconds: the core's limit. */
export const FADE_LONGEST_MS = 10000;

export const ROUTE_ADVICE =
  "The iPad is sending its sound to LG TV — the screen — not to the audio interface, so the backing would come out of the screen and the click nowhere. Unplug the audio interface's USB cable from the hub and plug it back in: an iPad sends its sound to whatever was connected last.";

export const MONITORS_ON_SCREEN =
  "LG TV is the screen. The band monitors carry the click, which must never come out of the screen: choose the audio interface. If it is not listed, unplug its USB cable from the hub and plug it back in — an iPad sends its sound to whatever was connected last.";
