// The core's JSON forms of the library view and of the import and export reports, member by
// member in the core's order, and a checker that names every place a value departs from them.
// The preview backend's answers are checked with it; so can be any answer the core wrote down.

export const FORMS = {
  library: ["setlists", "songs", "idleVideo", "idleAudio", "idleAudioLevel", "problems"],
  setlist: ["id", "name", "notes", "entries", "durationSeconds", "isFavorites"],
  entry: ["id", "song", "title", "artist", "color", "notes", "durationSeconds", "missing", "level", "exercises"],
  exercise: ["id", "label", "loopStart", "loopEnd", "targetTempo", "currentTempo"],
  song: [
    "id",
    "name",
    "artist",
    "notes",
    "folder",
    "audio",
    "missingRoles",
    "durationSeconds",
    "problems",
    "pins",
    "markers",
    "cues",
    "favorite",
    "video",
    "videoFade",
    "videoLoops",
    "subtitles",
  ],
  audioFile: ["file", "importedAt"],
  pin: ["id", "position", "text"],
  marker: ["id", "position", "kind", "label"],
  cue: ["id", "position", "seconds", "deviceId", "signalId"],
  fade: ["inMs", "outMs"],
  subtitles: ["asset", "file", "importedAt", "cues"],
  video: ["asset", "file", "importedAt", "width", "height", "fps", "codec", "advice"],
  idleAudio: ["asset", "file", "importedAt"],
  problem: ["where", "message"],
  imported: ["added", "skipped", "problems"],
  roleImported: ["problems"],
  exported: ["file", "songs", "missing", "skipped"],
  setlistImported: ["setlist", "name", "lines", "added", "reused", "missing", "skipped"],
  videoOutput: ["separateWindow", "open", "display", "enabled", "displays"],
  display: ["name", "width", "height", "holdsControls"],
  subtitleLine: ["startMs", "endMs", "text"],
} as const;

const ROLES = ["backing", "click", "guide"];

/** Every place where the value's form differs from the core's, as "path: what". */
export function formFaults(value: unknown, form: keyof typeof FORMS, path = form as string): string[] {
  if (value === null || typeof value !== "object") return [`${path}: not an object`];
  const keys = Object.keys(value);
  const expected: readonly string[] = FORMS[form];
  const faults: string[] = [];
  // An exercise writes its notes last, and only when it has some.
  const allowed = form === "exercise" && keys.includes("notes") ? [...expected, "notes"] : expected;
  if (keys.join() !== allowed.join()) faults.push(`${path}: members ${keys.join()} instead of ${allowed.join()}`);
  for (const [k, v] of Object.entries(value)) if (v === undefined) faults.push(`${path}.${k}: undefined, not null`);
  return faults;
}

export function libraryFaults(library: unknown): string[] {
  const faults = formFaults(library, "library");
  const view = library as {
    setlists: Array<{ entries: Array<{ exercises: unknown[] }> }>;
    songs: Array<Record<string, unknown> & { name: string; artist: string; folder: string }>;
    idleVideo: unknown;
    idleAudio: unknown;
    problems: unknown[];
  };
  view.setlists.forEach((s, i) => {
    faults.push(...formFaults(s, "setlist", `setlists[${i}]`));
    s.entries.forEach((e, j) => {
      faults.push(...formFaults(e, "entry", `setlists[${i}].entries[${j}]`));
      e.exercises.forEach((x, k) => faults.push(...formFaults(x, "exercise", `setlists[${i}].entries[${j}].exercises[${k}]`)));
    });
  });
  view.songs.forEach((song, i) => {
    const at = `songs[${i}]`;
    faults.push(...formFaults(song, "song", at));
    const audio = song.audio as Record<string, unknown>;
    const roles = Object.keys(audio);
    if (roles.join() !== ROLES.filter((r) => roles.includes(r)).join()) faults.push(`${at}.audio: roles out of order ${roles.join()}`);
    roles.forEach((r) => faults.push(...formFaults(audio[r], "audioFile", `${at}.audio.${r}`)));
    (song.pins as unknown[]).forEach((p, j) => faults.push(...formFaults(p, "pin", `${at}.pins[${j}]`)));
    (song.markers as unknown[]).forEach((m, j) => faults.push(...formFaults(m, "marker", `${at}.markers[${j}]`)));
    (song.cues as unknown[]).forEach((c, j) => faults.push(...formFaults(c, "cue", `${at}.cues[${j}]`)));
    faults.push(...formFaults(song.videoFade, "fade", `${at}.videoFade`));
    if (song.video !== null) faults.push(...formFaults(song.video, "video", `${at}.video`));
    if (song.subtitles !== null) faults.push(...formFaults(song.subtitles, "subtitles", `${at}.subtitles`));
    const positions = (list: unknown) => (list as Array<{ position: number }>).map((x) => x.position);
    for (const list of ["pins", "markers"]) {
      const p = positions(song[list]);
      if (p.some((x, j) => j > 0 && x < p[j - 1])) faults.push(`${at}.${list}: not in position order`);
    }
  });
  const order = view.songs.map((s) => [s.name.toLowerCase(), s.artist, s.folder].join("\u0000"));
  if (order.some((k, i) => i > 0 && k < order[i - 1])) faults.push("songs: not by name, artist and folder");
  if (view.idleVideo !== null) faults.push(...formFaults(view.idleVideo, "video", "idleVideo"));
  if (view.idleAudio !== null) faults.push(...formFaults(view.idleAudio, "idleAudio", "idleAudio"));
  view.problems.forEach((p, i) => faults.push(...formFaults(p, "problem", `problems[${i}]`)));
  return faults;
}


// ------------------------------------------------------------ forms read off the core's own answers

type Kind = "null" | "array" | "object" | "string" | "number" | "boolean";
const kindOf = (v: unknown): Kind => (v === null ? "null" : Array.isArray(v) ? "array" : (typeof v as Kind));

/** Per place in an answer: each list of members the objects there have, in order, and the kinds of value. */
export type Shape = Map<string, { members: Set<string>; kinds: Set<Kind> }>;

/** An array's items are one place; items tagged by a "type" member are one place per type. */
const itemPath = (path: string, item: unknown) => {
  const type = item !== null && typeof item === "object" ? (item as { type?: unknown }).type : undefined;
  return typeof type === "string" ? `${path}[${type}]` : `${path}[]`;
};

/** The shape of an answer the core wrote down (a reference file of tests/reference). */
export function shapeOf(answer: unknown, path = "$", shape: Shape = new Map()): Shape {
  const place = shape.get(path) ?? { members: new Set<string>(), kinds: new Set<Kind>() };
  shape.set(path, place);
  place.kinds.add(kindOf(answer));
  if (Array.isArray(answer)) answer.forEach((item) => shapeOf(item, itemPath(path, item), shape));
  else if (answer !== null && typeof answer === "object") {
    place.members.add(Object.keys(answer).join());
    for (const [k, v] of Object.entries(answer)) shapeOf(v, `${path}.${k}`, shape);
  }
  return shape;
}

/** What a reference cannot show by example: places that may also be null, and objects keyed by data (any members). */
export interface ShapeAllowances {
  nullable?: readonly string[];
  maps?: readonly string[];
}

/**
 * Every place where `value` departs from the shape: members missing, extra or out of order, a kind
 * of value the core never wrote there (null included), or a place the core's answer never reached,
 * which the reference must be made to show before it can judge.
 */
export function shapeFaults(value: unknown, shape: Shape, allow: ShapeAllowances = {}, path = "$"): string[] {
  const place = shape.get(path);
  if (!place) return [`${path}: not in the reference`];
  const kind = kindOf(value);
  if (kind === "null" && allow.nullable?.includes(path)) return [];
  if (!place.kinds.has(kind)) return [`${path}: ${kind}, where the core writes ${[...place.kinds].join(" or ")}`];
  if (Array.isArray(value)) return value.flatMap((item) => shapeFaults(item, shape, allow, itemPath(path, item)));
  if (kind !== "object") return [];
  const keys = Object.keys(value as object);
  const faults: string[] = [];
  if (allow.maps?.includes(path)) return faults;
  if (!place.members.has(keys.join())) faults.push(`${path}: members ${keys.join()} instead of ${[...place.members].join(" or ")}`);
  for (const [k, v] of Object.entries(value as object)) faults.push(...shapeFaults(v, shape, allow, `${path}.${k}`));
  return faults;
}
