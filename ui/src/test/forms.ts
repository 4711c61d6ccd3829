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
  imported: ["added", "skipped"],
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

