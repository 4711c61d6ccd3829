// What the page accepts as the core's answer to a read. A store takes an answer only when it has
// the shape its views draw from; anything else (null where an object belongs, an empty object, a
// word where a number belongs) is a failed read: the store keeps the copy it had and shows why,
// so a faulty answer takes down at most the region that draws it, never the window, its
// transport controls, Panic or the mode switch.

/**
 * A shape check: the first thing at `at` that is not as it should be, or null. Answers are first
 * checked without a place (`at` null: a fault is then any text), which makes no text for the
 * thousands of members a large library has; only an answer found faulty is checked again to
 * say where.
 */
type Check = (value: unknown, at: string | null) => string | null;

/** The place of a member of the value at `at`, made only when places are said. */
const member = (at: string | null, key: string): string | null => (at === null ? null : `${at}.${key}`);
const item = (at: string | null, index: number): string | null => (at === null ? null : `${at}[${index}]`);

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

const text: Check = (v, at) => (typeof v === "string" ? null : `${at} is not text`);
const number: Check = (v, at) => (typeof v === "number" && Number.isFinite(v) ? null : `${at} is not a number`);
const flag: Check = (v, at) => (typeof v === "boolean" ? null : `${at} is not true or false`);

function oneOf(...words: string[]): Check {
  return (v, at) => (typeof v === "string" && words.includes(v) ? null : `${at} is not one of ${words.join(", ")}`);
}

function orNull(check: Check): Check {
  return (v, at) => (v === null ? null : check(v, at));
}

function list(each: Check): Check {
  return (v, at) => {
    if (!Array.isArray(v)) return `${at} is not a list`;
    for (let i = 0; i < v.length; i++) {
      const bad = each(v[i], item(at, i));
      if (bad !== null) return bad;
    }
    return null;
  };
}

/** An object with these members; members not named are let through untouched. */
function record(members: Record<string, Check>, optional: Record<string, Check> = {}): Check {
  const keys = Object.keys(members);
  const checks = Object.values(members);
  const maybeKeys = Object.keys(optional);
  const maybeChecks = Object.values(optional);
  return (v, at) => {
    if (!isObject(v)) return `${at} is not an object`;
    for (let i = 0; i < keys.length; i++) {
      const key = keys[i];
      const bad = Object.hasOwn(v, key) ? checks[i](v[key], member(at, key)) : `${member(at, key)} is missing`;
      if (bad !== null) return bad;
    }
    for (let i = 0; i < maybeKeys.length; i++) {
      const key = maybeKeys[i];
      if (!Object.hasOwn(v, key) || v[key] === undefined) continue;
      const bad = maybeChecks[i](v[key], member(at, key));
      if (bad !== null) return bad;
    }
    return null;
  };
}

/** An object whose every member passes `check`. */
function mapOf(check: Check): Check {
  return (v, at) => {
    if (!isObject(v)) return `${at} is not an object`;
    for (const key in v) {
      if (!Object.hasOwn(v, key)) continue;
      const bad = check(v[key], member(at, key));
      if (bad !== null) return bad;
    }
    return null;
  };
}

const ROLES = ["backing", "click", "guide"];
const roleMap = (check: Check): Check => {
  const each = mapOf(check);
  return (v, at) => {
    const bad = each(v, at);
    if (bad !== null) return bad;
    for (const key in v as object) if (!ROLES.includes(key)) return `${member(at, key)} is not a track role`;
    return null;
  };
};

const featureState = oneOf("available", "notImplemented");
const featureStatus: Check = (v, at) => {
  if (!isObject(v)) return `${at} is not an object`;
  if (v.state === "unavailable") return text(v.reason, member(at, "reason"));
  return featureState(v.state, member(at, "state"));
};

const outsideLevel = record({ output: text, muted: flag, volume: number });
const openOutput = record({ output: text, device: text, deviceName: text, sounding: flag });
const routingNote = record({ mix: oneOf("pa", "monitors"), problem: text, playingOn: orNull(text) });

const engineSnapshot = record(
  {
    context: oneOf("idle", "playing", "paused", "finished"),
    showMode: flag,
    mode: oneOf("backstage", "show"),
    setlist: orNull(text),
    song: orNull(text),
    nextSong: orNull(text),
    index: orNull(number),
    length: number,
    position: number,
    duration: number,
    sampleRate: number,
    tracks: roleMap(flag),
    features: mapOf(featureStatus),
    audioBackend: text,
    midiBackend: text,
    underruns: number,
    // A level that is not a finite number is written as null by the core.
    volume: orNull(number),
    trackVolumes: roleMap(orNull(number)),
    idle: oneOf("down", "ready", "held", "over"),
    idlePress: oneOf("ready", "held"),
  },
  // A core that does not say these is read as one whose sound server never went away, with every
  // stream at full level and nothing of the routing unheard; one that says them must say them well.
  {
    soundServer: oneOf("connected", "reconnecting", "back", "answers"),
    outsideLevels: list(outsideLevel),
    outputs: list(openOutput),
    routing: list(routingNote),
  },
);

const colorLabel = oneOf("red", "orange", "yellow", "green", "blue", "purple", "grey");
const markerKind = oneOf("intro", "verse", "chorus", "solo", "bridge", "ending", "other");

const exercise = record(
  { id: text, label: text, loopStart: number, loopEnd: number, targetTempo: orNull(number), currentTempo: orNull(number) },
  { notes: text },
);

const entryView = record({
  id: text,
  song: text,
  title: text,
  artist: text,
  color: orNull(colorLabel),
  notes: text,
  durationSeconds: orNull(number),
  missing: flag,
  level: number,
  exercises: list(exercise),
});

const setlistView = record({
  id: text,
  name: text,
  notes: text,
  entries: list(entryView),
  durationSeconds: orNull(number),
  isFavorites: flag,
});

const videoView = record({
  asset: text,
  file: text,
  importedAt: number,
  width: orNull(number),
  height: orNull(number),
  fps: orNull(number),
  codec: orNull(text),
  advice: list(text),
});

const songView = record({
  id: text,
  name: text,
  artist: text,
  notes: text,
  folder: text,
  audio: roleMap(record({ file: text, importedAt: number })),
  missingRoles: list(oneOf(...ROLES)),
  durationSeconds: orNull(number),
  problems: list(text),
  pins: list(record({ id: text, position: number, text })),
  markers: list(record({ id: text, position: number, kind: markerKind, label: text })),
  cues: list(record({ id: text, position: number, seconds: orNull(number), deviceId: text, signalId: text })),
  favorite: flag,
  video: orNull(videoView),
  videoFade: record({ inMs: number, outMs: number }),
  videoLoops: flag,
  subtitles: orNull(record({ asset: text, file: text, importedAt: number, cues: number })),
}, { changes: list(text) });

const libraryView = record({
  setlists: list(setlistView),
  songs: list(songView),
  idleVideo: orNull(videoView),
  idleAudio: orNull(record({ asset: text, file: text, importedAt: number })),
  idleAudioLevel: number,
  problems: list(record({ where: text, message: text })),
});

const mixView = record(
  {
    mix: oneOf("pa", "monitors"),
    device: orNull(text),
    deviceName: orNull(text),
    connected: flag,
    channels: list(number),
    reachable: flag,
    problem: orNull(text),
  },
  { playingOn: orNull(text), playingOnName: orNull(text) },
);

const audioDeviceInfo = record({ id: text, name: text, outputChannels: number, defaultSampleRate: number, isDefault: flag });

const outputsView = record({
  pa: mixView,
  monitors: mixView,
  monitorBacking: flag,
  monitorClick: flag,
  monitorGuide: flag,
  stageLayout: orNull(text),
  advice: orNull(text),
  devices: list(audioDeviceInfo),
  problems: list(text),
}, { songOpen: flag });

const link = oneOf("connecting", "connected", "reconnecting", "disconnected");
const deviceView = record({
  id: text,
  name: text,
  link,
  error: orNull(text),
  lastSent: orNull(text),
  signals: list(
    record({
      id: text,
      name: text,
      byteCount: number,
      characteristic: text,
      write: oneOf("withoutResponse", "withResponse"),
      expect: orNull(record({ characteristic: text, prefix: text })),
      leadMs: orNull(number),
      measuredLeadMs: orNull(number),
    }),
  ),
  characteristics: list(
    record({ uuid: text, service: text, canWrite: flag, canWriteWithoutResponse: flag, canNotify: flag }),
  ),
});

const scanView = record({
  scanning: flag,
  heard: list(record({ peripheral: text, name: orNull(text), rssi: orNull(number), deviceId: orNull(text) })),
  error: orNull(text),
});

const triggerKind = oneOf("note", "controlChange", "programChange");
const trigger: Check = (v, at) => {
  if (!isObject(v)) return `${at} is not an object`;
  const kind = triggerKind(v.kind, member(at, "kind"));
  if (kind !== null) return kind;
  const numberKey = v.kind === "note" ? "note" : v.kind === "controlChange" ? "controller" : "program";
  return number(v.channel, member(at, "channel")) ?? number(v[numberKey], member(at, numberKey));
};
const command: Check = (v, at) => (isObject(v) ? text(v.type, member(at, "type")) : `${at} is not an object`);

const videoOutputView = record({
  separateWindow: flag,
  open: flag,
  display: orNull(text),
  enabled: flag,
  displays: list(record({ name: text, width: number, height: number, holdsControls: flag })),
});

/** Each read's shape, by the command that answers it. */
const READS = {
  engine_snapshot: engineSnapshot,
  library_snapshot: orNull(libraryView),
  outputs_snapshot: outputsView,
  devices: list(deviceView),
  bluetooth_scan_state: scanView,
  controller_mapping: list(record({ trigger, command })),
  controller_learn_state: record({ state: text }),
  controller_confirm_panic: flag,
  video_output_snapshot: videoOutputView,
  device_usage: record({ signals: number, songs: number, cues: number }),
  device_signal_hex: orNull(text),
  app_info: record({ version: text, shellVersion: text }),
  song_subtitles: list(record({ startMs: number, endMs: number, text })),
  unsaved_changes: list(record({ name: text, reason: text })),
  media_not_saved: list(text),
} satisfies Record<string, Check>;

export type Read = keyof typeof READS;

/** Why `answer` is not a readable answer to `read`, as the window shows it; null when it is. */
export function answerFault(read: Read, answer: unknown): string | null {
  if (READS[read](answer, null) === null) return null;
  const bad = READS[read](answer, "the answer");
  return bad === null ? null : `The answer to ${read} cannot be read: ${bad}.`;
}

/** `answer` when it is a readable answer to `read`; otherwise throws the fault's text. */
export function checked<T>(read: Read, answer: T): T {
  const fault = answerFault(read, answer);
  if (fault !== null) throw new Error(fault);
  return answer;
}
