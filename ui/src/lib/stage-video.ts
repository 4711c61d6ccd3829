// The stage picture's rules, as plain functions of plain values: the transport's clock as this
// window can tell it, the follower that keeps a song's video on that clock without making it
// stutter, which picture is up, how bright the song's video is, and the subtitle lines due.
//
// The backing track is the only clock. Play-head readings reach the window late and unevenly;
// `hear` and `clockAt` turn them back into a steady line, and `follow` decides, on every frame the
// screen draws, whether to leave the element alone, nudge its speed or move it. All times are
// seconds: song seconds for the play head, video seconds for the element, and "now" on the web
// view's steady clock. All state lives with the caller.
import type { CueView, IdleLoop, SongId, SongView, SubtitlesView, TransportContext, VideoFadeView, VideoView } from "../types/contracts";

/** How long a reading counts towards the clock: about thirty readings, one of which came quickly. */
export const CLOCK_WINDOW_SECONDS = 1;
/** How far behind the best earlier reading newer ones must fall for the music to count as gone back. */
export const CLOCK_BACK_SECONDS = 0.25;
/** Over how long such readings must arrive in a row: a stale burst arrives in one moment. */
export const CLOCK_BACK_AFTER_SECONDS = 0.1;
/** How far out the picture must be before it jumps rather than catches up by speed. */
export const JUMP_SECONDS = 1;
/** How long every measurement must agree that the picture is that far out before it jumps. */
export const JUMP_AFTER_SECONDS = 0.2;
/** A held picture closer than this to its place is left alone: one frame at 30 a second. */
export const FRAME_SECONDS = 1 / 30;
/** The drift is the median of this much of measurements. */
export const DRIFT_WINDOW_SECONDS = 0.5;
/** A drift inside this is left alone: every catching up costs frames. */
export const NUDGE_FROM_SECONDS = 0.045;
/** Catching up stops once the picture is this close. */
export const NUDGE_UNTIL_SECONDS = 0.01;
/** The speed is set so that the drift closes in about this long. */
export const CATCH_UP_SECONDS = 3;
/** The smallest change of speed, as a fraction of the rate. */
export const LEAST_NUDGE = 0.01;
/** The largest change of speed, as a fraction of the rate. */
export const MOST_NUDGE = 0.1;
/** How much of the newest measurements decide that catching up is done. */
export const STOP_WINDOW_SECONDS = 0.15;
/** Nothing is measured until the picture has moved this long: a decoder's first frames come unevenly. */
export const MOVING_SETTLE_SECONDS = 0.15;
/** The first start lead. */
export const START_LEAD_SECONDS = 0.03;
/** The first jump lead. */
export const JUMP_LEAD_SECONDS = 0.15;
/** The largest lead, either kind. */
export const MOST_LEAD_SECONDS = 0.5;
/** How much of what one start or jump measured goes into the next one's lead. */
export const LEARN = 0.8;
/** Past this long without a drawn frame, the readings themselves keep the picture in time. */
export const LATE_FRAME_SECONDS = 0.25;

// ------------------------------------------------------------------------------ the clock

export interface Reading {
  /** When it arrived, on the steady clock. */
  at: number;
  /** Where the play head would have been at steady time zero, had it always moved at the rate. */
  origin: number;
}

export interface TransportClock {
  /** The readings of the last second, oldest first. */
  readings: readonly Reading[];
  rate: number;
}

export const NO_CLOCK: TransportClock = Object.freeze({ readings: Object.freeze([]) as readonly Reading[], rate: 1 });

/**
 * The clock after hearing that the play head was at `position` in a reading that arrived at `now`.
 * A reading can only ever arrive late, so the largest origin belongs to the quickest one; late
 * readings, a stale burst or a stall never pull the clock back. The music counts as gone back
 * only once three readings over a tenth of a second agree.
 */
export function hear(clock: TransportClock, position: number, rate: number, now: number): TransportClock {
  const kept = rate === clock.rate ? clock.readings.filter((r) => now - r.at <= CLOCK_WINDOW_SECONDS) : [];
  const readings = [...kept, { at: now, origin: position - rate * now }];
  const n = readings.length;

  // best-before of each reading: the largest origin of the readings before it.
  const bestBefore = new Array<number>(n);
  let best = -Infinity;
  for (let i = 0; i < n; i++) {
    bestBefore[i] = best;
    if (readings[i].origin > best) best = readings[i].origin;
  }
  // From the newest down to the second oldest, mark readings until one keeps up with what came before.
  let oldestMarked = -1;
  let newestBest = -Infinity;
  for (let i = n - 1; i >= 1; i--) {
    if (readings[i].origin > newestBest) newestBest = readings[i].origin;
    if (newestBest >= bestBefore[i] - CLOCK_BACK_SECONDS) break;
    oldestMarked = i;
  }
  if (oldestMarked >= 0) {
    const run = readings.slice(oldestMarked);
    if (run.length >= 3 && run[run.length - 1].at - run[0].at >= CLOCK_BACK_AFTER_SECONDS) return { readings: run, rate };
  }
  return { readings, rate };
}

/** Where the music is at `now`, or null before the first reading. */
export function clockAt(clock: TransportClock, now: number): number | null {
  if (clock.readings.length === 0) return null;
  let best = -Infinity;
  for (const r of clock.readings) if (r.origin > best) best = r.origin;
  return best + clock.rate * now;
}

// ------------------------------------------------------------------------------ the follower

export interface Sample {
  at: number;
  /** Video position minus music position. */
  gap: number;
}

export type Learning = "start" | "jump" | null;

export interface FollowMemory {
  running: boolean;
  held: boolean;
  samples: readonly Sample[];
  nudge: -1 | 0 | 1;
  step: number;
  until: number;
  last: { at: number; current: number } | null;
  countsFrom: number | null;
  learning: Learning;
  startLead: number;
  jumpLead: number;
}

export const FRESH: FollowMemory = Object.freeze({
  running: false,
  held: false,
  samples: Object.freeze([]) as readonly Sample[],
  nudge: 0,
  step: 0,
  until: 0,
  last: null,
  countsFrom: null,
  learning: null,
  startLead: START_LEAD_SECONDS,
  jumpLead: JUMP_LEAD_SECONDS,
});

/** A fresh memory that keeps what was learned: a new song on the same screen. */
export function forget(memory: FollowMemory): FollowMemory {
  return { ...FRESH, startLead: memory.startLead, jumpLead: memory.jumpLead };
}

export interface FollowInput {
  /** The element's position. */
  current: number;
  /** Where the music is: the clock while playing, the play head while held; null before a reading. */
  target: number | null;
  playing: boolean;
  rate: number;
  /** The video's own length when known and finite. */
  duration: number | null;
  loop: boolean;
  now: number;
  /** The element is still busy with its last seek. */
  seeking: boolean;
  /** The element has the data to play on from here. */
  ready: boolean;
}

export interface FollowStep {
  seek: number | null;
  playbackRate: number;
  memory: FollowMemory;
  drift: number | null;
}

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);
const sign = (v: number) => (v > 0 ? 1 : v < 0 ? -1 : 0);

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const speedOf = (m: FollowMemory, rate: number) => rate * (1 + m.nudge * m.step);

/** One look at the song's picture: what to do to the element on this frame. */
export function follow(memory: FollowMemory, input: FollowInput): FollowStep {
  const { current, target, rate, now } = input;
  const end = input.duration !== null && Number.isFinite(input.duration) ? input.duration : null;
  const period = input.loop && end !== null && end > 0 ? end : null;
  const aim = (s: number) => (period !== null ? ((s % period) + period) % period : end === null ? s : Math.min(s, end));
  const wrap = (g: number) => {
    if (period === null) return g;
    const w = ((g % period) + period) % period;
    return w > period / 2 ? w - period : w;
  };

  // Held: a start's lead ahead of the play head, moved only when more than a frame away.
  if (!input.playing) {
    const hold = target === null ? null : aim(target + memory.startLead);
    const away = hold !== null && Math.abs(wrap(current - hold)) > FRAME_SECONDS;
    return {
      seek: away ? hold : null,
      playbackRate: rate,
      memory: { ...forget(memory), held: hold !== null && !away },
      drift: null,
    };
  }

  // Playing. Only a start from the held place says how late a start gets going.
  const started: FollowMemory = memory.running
    ? memory
    : { ...forget(memory), running: true, learning: memory.held ? "start" : null };

  // Loading or landing: its position means nothing yet.
  if (!input.ready || input.seeking) {
    return {
      seek: null,
      playbackRate: rate,
      memory: { ...started, samples: [], nudge: 0, last: null, countsFrom: null },
      drift: null,
    };
  }

  const last = started.last;
  const moved = last !== null && current > last.current && current - last.current < 1;
  const countsFrom = started.countsFrom ?? (moved ? now + MOVING_SETTLE_SECONDS : null);
  const steady: FollowMemory = { ...started, last: { at: now, current }, countsFrom };

  if (target === null) return { seek: null, playbackRate: speedOf(steady, rate), memory: steady, drift: null };

  // Past the end of a video that does not loop: its last frame stays, brought there once.
  if (period === null && end !== null && target >= end) {
    return {
      seek: current < end - JUMP_SECONDS ? end : null,
      playbackRate: rate,
      memory: { ...steady, samples: [], nudge: 0 },
      drift: null,
    };
  }

  if (countsFrom === null || now < countsFrom) {
    return { seek: null, playbackRate: speedOf(steady, rate), memory: steady, drift: null };
  }

  // Measure.
  const samples: Sample[] = steady.samples.filter((s) => now - s.at <= DRIFT_WINDOW_SECONDS);
  samples.push({ at: now, gap: wrap(current - aim(target)) });
  const oldest = samples[0].at;

  // Jump, when every recent measurement agrees that the picture is far out on one side.
  const recent = samples.filter((s) => now - s.at <= JUMP_AFTER_SECONDS);
  const side = sign(recent[0].gap);
  if (
    recent.length >= 4 &&
    now - oldest >= 0.75 * JUMP_AFTER_SECONDS &&
    recent.every((s) => Math.abs(s.gap) > JUMP_SECONDS && sign(s.gap) === side)
  ) {
    return {
      seek: aim(target + steady.jumpLead),
      playbackRate: rate,
      memory: { ...steady, samples: [], nudge: 0, last: null, countsFrom: null, learning: "jump" },
      drift: null,
    };
  }

  if (now - oldest < 0.8 * DRIFT_WINDOW_SECONDS) {
    return { seek: null, playbackRate: speedOf(steady, rate), memory: { ...steady, samples }, drift: null };
  }

  const drift = median(samples.map((s) => s.gap));

  // Learning, from the first drift after a start or a jump: late asks for more lead.
  let { startLead, jumpLead } = steady;
  if (steady.learning === "start") startLead = clamp(startLead - LEARN * drift, 0, MOST_LEAD_SECONDS);
  else if (steady.learning === "jump") jumpLead = clamp(jumpLead - LEARN * drift, 0, MOST_LEAD_SECONDS);

  // Catching up: the speed set once when it starts and put back once when it stops.
  let { nudge, step, until } = steady;
  let kept: readonly Sample[] = samples;
  if (nudge === 0) {
    if (Math.abs(drift) > NUDGE_FROM_SECONDS) {
      nudge = drift < 0 ? 1 : -1;
      step = clamp(Math.abs(drift) / CATCH_UP_SECONDS, LEAST_NUDGE, MOST_NUDGE);
      until = now + (1.5 * Math.abs(drift)) / (rate * step);
    }
  } else {
    const lately = median(samples.filter((s) => now - s.at <= STOP_WINDOW_SECONDS).map((s) => s.gap));
    if (Math.abs(lately) < NUDGE_UNTIL_SECONDS || sign(lately) === nudge || now >= until) {
      nudge = 0;
      kept = [];
    }
  }

  const memoryOut: FollowMemory = { ...steady, samples: kept, nudge, step, until, learning: null, startLead, jumpLead };
  return { seek: null, playbackRate: speedOf(memoryOut, rate), memory: memoryOut, drift };
}

/**
 * Whether an element's position can be followed: it has the data to play on (`HAVE_FUTURE_DATA`),
 * or it shows a picture and is playing without having said it waits for data. Some web views
 * report only `HAVE_CURRENT_DATA` for a picture that plays on smoothly (WebKitGTK after a change of
 * speed), and a picture never counted ready would never be measured or caught up again.
 */
export function readyToFollow(readyState: number, paused: boolean, waiting: boolean): boolean {
  if (readyState >= 3) return true;
  return readyState >= 2 && !paused && !waiting;
}

// ------------------------------------------------------------------------------ the stage plan

export interface StageVideoInput {
  context: TransportContext;
  song: SongId | null;
  position: number;
  sampleRate: number;
  idle: IdleLoop;
}

export type StageLayer = "song" | "idle" | "none";

export interface StageVideoPlan {
  layer: StageLayer;
  song: VideoView | null;
  idle: VideoView | null;
  playing: boolean;
  seconds: number;
  fade: VideoFadeView;
  songSeconds: number | null;
  subtitles: SubtitlesView | null;
  loops: boolean;
}

/** A cut in and a cut out: what a song without a fade set has. */
export const NO_FADE: VideoFadeView = Object.freeze({ inMs: 0, outMs: 0 });

export const NO_STAGE_INPUT: StageVideoInput = Object.freeze({ context: "idle", song: null, position: 0, sampleRate: 48000, idle: "down" });

// One index per song list: the plan is worked out on every drawn frame, over a library that may
// hold thousands of songs.
const songIndexes = new WeakMap<readonly SongView[], Map<SongId, SongView>>();

function songIn(songs: readonly SongView[], id: SongId | null): SongView | null {
  if (id === null) return null;
  let index = songIndexes.get(songs);
  if (!index) {
    index = new Map(songs.map((s) => [s.id, s]));
    songIndexes.set(songs, index);
  }
  return index.get(id) ?? null;
}

/** What the stage screen shows. Whether the idle loop is up is the engine's answer, never worked out here. */
export function stageVideoPlan(input: StageVideoInput, songs: readonly SongView[], idleVideo: VideoView | null): StageVideoPlan {
  const song = songIn(songs, input.song);
  const video = song?.video ?? null;
  const running = input.context === "playing" || input.context === "paused";
  const seconds = input.sampleRate > 0 ? input.position / input.sampleRate : 0;
  const idleUp = input.idle !== "down" && input.context !== "playing";
  const layer: StageLayer = idleUp ? (idleVideo ? "idle" : "none") : running && video ? "song" : "none";
  return {
    layer,
    song: video,
    idle: idleVideo,
    playing: input.context === "playing",
    seconds,
    fade: song?.videoFade ?? NO_FADE,
    songSeconds: song?.durationSeconds ?? null,
    subtitles: running && !idleUp ? (song?.subtitles ?? null) : null,
    loops: song?.videoLoops ?? false,
  };
}

export interface FadeInput {
  seconds: number;
  fade: VideoFadeView;
  songSeconds: number | null;
  videoSeconds: number | null;
}

/**
 * The song video's brightness, 0 to 1, read off the transport: a fade in from the top of the
 * song and a fade out to where the picture ends (the song's end, or the video's when that comes
 * first). Where the two overlap the darker wins.
 */
export function fadeOpacity({ seconds, fade, songSeconds, videoSeconds }: FadeInput): number {
  let brightness = 1;
  if (fade.inMs > 0) brightness = Math.min(brightness, seconds / (fade.inMs / 1000));
  const ends = [songSeconds, videoSeconds].filter((e): e is number => e !== null && Number.isFinite(e) && e > 0);
  if (fade.outMs > 0 && ends.length > 0) brightness = Math.min(brightness, (Math.min(...ends) - seconds) / (fade.outMs / 1000));
  if (!(brightness > 0)) return 0;
  return brightness > 1 ? 1 : brightness;
}

/** The subtitle text due at `seconds`: every line due, in list order, one under the other; null when none is. */
export function cueAt(lines: readonly CueView[], seconds: number): string | null {
  const ms = seconds * 1000;
  let text: string | null = null;
  for (const line of lines) {
    if (line.startMs <= ms && ms < line.endMs) text = text === null ? line.text : `${text}\n${line.text}`;
  }
  return text;
}
