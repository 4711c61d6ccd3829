// The sample show the detached preview backend runs on. It holds on purpose the states the
// views must draw well and that are awkward to make by hand: a missing song, a song without
// click or guide, a library problem, a monitor mix that will not be heard.
import type { AudioDeviceInfo, Binding, CueView, EntryView, LibraryView, MarkerView, Mix, SetlistEntryId, SongView } from "../types/contracts";

const RATE = 48000;
const at = (seconds: number) => Math.round(seconds * RATE);
const IMPORTED = Date.UTC(2024, 2, 10, 12, 0, 0);

/** A song as an import leaves it: no notes, pins, markers, cues, video or subtitles yet. */
export function songView({
  id,
  name,
  artist,
  folder,
  audio,
  missingRoles,
  durationSeconds,
  ...rest
}: Pick<SongView, "id" | "name" | "artist" | "folder" | "audio" | "missingRoles" | "durationSeconds"> & Partial<SongView>): SongView {
  return {
    id,
    name,
    artist,
    notes: "",
    folder,
    audio,
    missingRoles,
    durationSeconds,
    problems: [],
    pins: [],
    markers: [],
    cues: [],
    favorite: false,
    video: null,
    videoFade: { inMs: 0, outMs: 0 },
    videoLoops: false,
    subtitles: null,
    ...rest,
  };
}

/** A setlist line as adding the song makes it: the song's title, artist and length, at full level. */
export function lineView(
  id: SetlistEntryId,
  song: Pick<SongView, "id" | "name" | "artist" | "durationSeconds">,
  extra: Partial<EntryView> = {},
): EntryView {
  return {
    id,
    song: song.id,
    title: song.name,
    artist: song.artist,
    color: null,
    notes: "",
    durationSeconds: song.durationSeconds,
    missing: false,
    level: 1,
    exercises: [],
    ...extra,
  };
}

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
  songView({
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
    pins: [
      { id: "pin-1", position: at(40), text: "watch the singer for the hold" },
      { id: "pin-2", position: at(170), text: "big ending, let it ring" },
    ],
    markers,
    favorite: true,
  }),
  songView({
    id: "song-2",
    name: "Open Road",
    artist: "The Late Shift",
    folder: "open-road",
    audio: { backing: { file: "backing.flac", importedAt: IMPORTED } },
    missingRoles: ["click", "guide"],
    durationSeconds: 198,
  }),
];
const [midnightDrive, openRoad] = songs;

export const SAMPLE_LIBRARY: LibraryView = {
  setlists: [
    {
      id: "setlist-1",
      name: "Main Set",
      notes: "",
      entries: [
        lineView("entry-1", midnightDrive, { color: "green", notes: "capo 2" }),
        lineView("entry-2", openRoad),
        lineView("entry-3", { id: "song-gone", name: "Missing song", artist: "", durationSeconds: null }, { missing: true }),
      ],
      durationSeconds: null,
      isFavorites: false,
    },
    {
      id: "setlist-2",
      name: "Acoustic Set",
      notes: "",
      entries: [lineView("entry-4", openRoad)],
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
