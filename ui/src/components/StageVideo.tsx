// The stage picture: the loaded song's video held on the transport, or the show's idle loop
// taking seamless turns, or black, with the song's subtitles over it. The rules live in
// lib/stage-video and lib/idle-turns; this is the driver that feeds them readings, looks at the
// elements on every drawn frame, applies each decision, and reports to the core every 5 s.
//
// Everything that changes on every frame (the clock, the follower's memory, the applied rate,
// the counters) lives in plain fields, not in drawn state: nothing is drawn from it.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useEngine, type EngineState } from "../store/engine";
import { useLibrary, type LibraryState } from "../store/library";
import { engineBridge, videoUrl } from "../lib/ipc";
import { IDLE_LEAD_SECONDS, IdleTurns } from "../lib/idle-turns";
import {
  FRESH,
  LATE_FRAME_SECONDS,
  MOST_LEAD_SECONDS,
  NO_CLOCK,
  NO_STAGE_INPUT,
  clockAt,
  cueAt,
  fadeOpacity,
  follow,
  forget,
  hear,
  readyToFollow,
  stageVideoPlan,
  type FollowMemory,
  type StageVideoInput,
  type StageVideoPlan,
  type TransportClock,
} from "../lib/stage-video";
import { cn } from "../lib/utils";
import type { CueView, EngineSnapshot, SongId, StageVideoReport } from "../types/contracts";

/** Where this web view keeps its learned start delays. */
export const LEADS_KEY = "teska.stageVideo.leads";
/** How often the picture reports its playback to the core while it moves. */
export const REPORT_SECONDS = 5;

const HAVE_METADATA = 1;
const HAVE_ENOUGH_DATA = 4;

/** The learned start delays of this machine's web view, in seconds. */
export interface Leads {
  start: number;
  jump: number;
  idle: number;
}

export interface StageStats {
  readings: number;
  lastReadingAt: number | null;
  longestGapMs: number;
  seeks: number;
  rateChanges: number;
  waiting: number;
  stalled: number;
  driftMs: number | null;
}

export function freshStats(): StageStats {
  return { readings: 0, lastReadingAt: null, longestGapMs: 0, seeks: 0, rateChanges: 0, waiting: 0, stalled: 0, driftMs: null };
}

const steadyNow = () => performance.now() / 1000;

function inputOf(snapshot: EngineSnapshot | null): StageVideoInput {
  if (!snapshot) return NO_STAGE_INPUT;
  return { context: snapshot.context, song: snapshot.song, position: snapshot.position, sampleRate: snapshot.sampleRate, idle: snapshot.idle };
}

/** The plan from the stores as they are this moment, which can be ahead of the last render. */
export function currentPlan(): StageVideoPlan {
  const library = useLibrary.getState().library;
  return stageVideoPlan(inputOf(useEngine.getState().snapshot), library?.songs ?? [], library?.idleVideo ?? null);
}

/** Switches off an element's own sound: muted alone may still decode the track and keep time by it. */
export function silence(element: HTMLVideoElement): void {
  element.muted = true;
  const pitched = element as HTMLVideoElement & { preservesPitch?: boolean; webkitPreservesPitch?: boolean };
  pitched.preservesPitch = false;
  pitched.webkitPreservesPitch = false;
  const tracks = (element as HTMLVideoElement & { audioTracks?: ArrayLike<{ enabled: boolean }> }).audioTracks;
  if (tracks) for (let i = 0; i < tracks.length; i++) tracks[i].enabled = false;
}

// ------------------------------------------------------------------------------ the leads

const leadOk = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0 && v <= MOST_LEAD_SECONDS;

/** The stored leads, or null when any of them is missing, unusable, or storage cannot be read. */
export function storedLeads(): Leads | null {
  try {
    const text = localStorage.getItem(LEADS_KEY);
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    if (!value || typeof value !== "object") return null;
    const { start, jump, idle } = value as Record<string, unknown>;
    return leadOk(start) && leadOk(jump) && leadOk(idle) ? { start, jump, idle } : null;
  } catch {
    return null;
  }
}

/** The memory with the stored start and jump leads, when there are any. */
export function learnt(memory: FollowMemory): FollowMemory {
  const leads = storedLeads();
  return leads ? { ...memory, startLead: leads.start, jumpLead: leads.jump } : memory;
}

/** New idle turns with the stored idle lead. */
export function learntTurns(): IdleTurns {
  return new IdleTurns(storedLeads()?.idle ?? IDLE_LEAD_SECONDS);
}

// The leads last written by this page: empty when it loads, so its first look writes.
let lastWritten: Leads | null = null;

/** Forgets what this page wrote last, as a page load does. */
export function forgetWrittenLeads(): void {
  lastWritten = null;
}

const toMs = (s: number) => Math.round(s * 1000) / 1000;

/** Stores the leads when one of them changed by a millisecond or more. A failure to store is ignored. */
export function remember(memory: FollowMemory, turns: IdleTurns): void {
  const start = toMs(memory.startLead);
  const jump = toMs(memory.jumpLead);
  const idle = toMs(turns.lead);
  if (lastWritten && lastWritten.start === start && lastWritten.jump === jump && lastWritten.idle === idle) return;
  lastWritten = { start, jump, idle };
  try {
    localStorage.setItem(LEADS_KEY, JSON.stringify(lastWritten));
  } catch {
    // Learned again from the first song.
  }
}

// ------------------------------------------------------------------------------ the driver

/** The picture's moving parts: one per stage picture, living as long as it does. */
class Driver {
  song: HTMLVideoElement | null = null;
  first: HTMLVideoElement | null = null;
  second: HTMLVideoElement | null = null;
  clock: TransportClock = NO_CLOCK;
  memory: FollowMemory = learnt(FRESH);
  turns: IdleTurns = learntTurns();
  stats: StageStats = freshStats();
  followed: HTMLVideoElement | null = null;
  appliedRate: number | null = null;
  priming: object | null = null;
  /** When the web view last drew a frame of this page (a look from the frame loop). */
  drewAt = -Infinity;
  /** The song element's own length, once its metadata told it. */
  songLength: number | null = null;
  lastFrames: { element: HTMLVideoElement; shown: number; dropped: number } | null = null;

  // Stable element callbacks: a callback that changed between renders would be detached and
  // attached again on every render.
  readonly setFirst = (element: HTMLVideoElement | null) => {
    this.first = element;
  };
  readonly setSecond = (element: HTMLVideoElement | null) => {
    this.second = element;
  };
  readonly setSong = (element: HTMLVideoElement | null) => {
    if (element && element !== this.song) {
      // A new element for a new source: dark until the plan says otherwise, its length unknown.
      element.style.opacity = "0";
      this.songLength = null;
    }
    this.song = element;
  };
  /**
   * The elements that said they wait for data and have not played on since: a "playing" event, or
   * a position that moved ("timeupdate"; some web views never send "playing" after a change of speed).
   */
  readonly waiting = new WeakSet<HTMLVideoElement>();
  readonly countWaiting = (e: { currentTarget: HTMLVideoElement }) => {
    this.stats.waiting += 1;
    this.waiting.add(e.currentTarget);
  };
  readonly playingOn = (e: { currentTarget: HTMLVideoElement }) => {
    this.waiting.delete(e.currentTarget);
  };
  readonly countStalled = () => {
    this.stats.stalled += 1;
  };

  /** A change of the engine store, the moment it happens. */
  heard(state: EngineState, previous: EngineState): void {
    const snapshot = state.snapshot;
    if (!snapshot) return;
    const now = steadyNow();
    const before = previous.snapshot;
    if (snapshot.context !== "playing" || snapshot.song !== before?.song) {
      this.clock = NO_CLOCK;
      this.stats.lastReadingAt = null;
    } else if (snapshot.position !== before?.position && snapshot.sampleRate > 0 && Number.isFinite(snapshot.position)) {
      this.clock = hear(this.clock, snapshot.position / snapshot.sampleRate, 1, now);
      const last = this.stats.lastReadingAt;
      if (last !== null) this.stats.longestGapMs = Math.max(this.stats.longestGapMs, (now - last) * 1000);
      this.stats.lastReadingAt = now;
      this.stats.readings += 1;
    }
    // A change of what the transport does reaches the picture without waiting for a frame, and a
    // window whose frames are held back is kept in time by the readings themselves.
    // Once frames are held back, every reading looks: looks a quarter of a second apart or more
    // never gather the half second of measurements a drift needs, and the picture would never be
    // caught up again until someone looked at the window.
    if (snapshot.context !== before?.context || now - this.drewAt > LATE_FRAME_SECONDS) this.look();
    else this.paint();
  }

  /** One look at the picture: the song step, the idle turns, the leads. */
  look(): void {
    const now = steadyNow();
    const plan = currentPlan();
    this.followSong(plan, now);
    this.turns.look(plan.layer === "idle", this.first, this.second, now);
    remember(this.memory, this.turns);
    this.paintWith(plan);
  }

  followSong(plan: StageVideoPlan, now: number): void {
    const element = this.song;
    const expected = plan.song ? videoUrl(plan.song.asset) : null;
    // The store can be a song ahead of what is drawn: one song's video is never steered by another's play head.
    if (!element || expected === null || element.getAttribute("src") !== expected) return;
    if (element !== this.followed) {
      this.followed = element;
      this.memory = forget(this.memory);
      this.appliedRate = null;
    }
    if (this.priming !== null && !plan.playing) return;

    const duration = element.duration;
    const step = follow(this.memory, {
      current: element.currentTime,
      target: plan.playing ? clockAt(this.clock, now) : plan.seconds,
      playing: plan.playing,
      rate: 1,
      duration: Number.isFinite(duration) ? duration : null,
      loop: plan.loops,
      now,
      seeking: element.seeking,
      ready: readyToFollow(element.readyState, element.paused, this.waiting.has(element)),
    });
    this.memory = step.memory;
    if (step.drift !== null) this.stats.driftMs = Math.round(step.drift * 1000);
    if (step.seek !== null && Number.isFinite(step.seek)) {
      try {
        element.currentTime = Math.max(0, step.seek);
      } catch {
        // an element that cannot seek yet is looked at again on the next frame
      }
      if (plan.playing) this.stats.seeks += 1;
    }
    if (step.playbackRate !== this.appliedRate) {
      if (plan.playing && this.appliedRate !== null) this.stats.rateChanges += 1;
      this.appliedRate = step.playbackRate;
      try {
        element.playbackRate = step.playbackRate;
      } catch {
        // a rate the web view refuses leaves the picture at its own
      }
    }
    if (plan.playing && element.paused && !element.ended) playQuietly(element);
    else if (!plan.playing && !element.paused) element.pause();
  }

  /** The song's brightness, set straight on its element: it moves some thirty times a second. */
  paint(): void {
    this.paintWith(currentPlan());
  }

  paintWith(plan: StageVideoPlan): void {
    const element = this.song;
    if (!element) return;
    const brightness =
      plan.layer === "song"
        ? fadeOpacity({ seconds: plan.seconds, fade: plan.fade, songSeconds: plan.songSeconds, videoSeconds: plan.loops ? null : this.songLength })
        : 0;
    const text = String(brightness);
    if (element.style.opacity !== text) element.style.opacity = text;
  }

  /** A song's video warmed up before its Play, so that its first frame is decoded and waiting. */
  prime(element: HTMLVideoElement): () => void {
    let cancelled = false;
    const warm = () => {
      if (cancelled || !element.paused || element.readyState >= HAVE_ENOUGH_DATA) return;
      const token = {};
      this.priming = token;
      const settle = () => {
        if (this.priming === token) this.priming = null;
      };
      let played: Promise<void> | undefined;
      try {
        played = element.play();
      } catch {
        played = undefined;
      }
      if (!played) {
        settle();
        return;
      }
      played.then(
        () => {
          if (!cancelled) element.pause();
          settle();
        },
        settle,
      );
    };
    if (element.readyState >= HAVE_METADATA) warm();
    else element.addEventListener("loadedmetadata", warm, { once: true });
    return () => {
      cancelled = true;
      element.removeEventListener("loadedmetadata", warm);
    };
  }

  /** The report of the last five seconds, while a picture is moving. */
  report(): void {
    const plan = currentPlan();
    const element = plan.layer === "song" ? this.song : plan.layer === "idle" ? this.turns.front(this.first, this.second) : null;
    if (!element || element.paused) {
      this.lastFrames = null;
      this.stats = { ...freshStats(), lastReadingAt: this.stats.lastReadingAt };
      return;
    }
    const quality = typeof element.getVideoPlaybackQuality === "function" ? element.getVideoPlaybackQuality() : null;
    const shown = quality?.totalVideoFrames ?? 0;
    const dropped = quality?.droppedVideoFrames ?? 0;
    const same = this.lastFrames?.element === element;
    const stats = this.stats;
    const report: StageVideoReport = {
      layer: plan.layer,
      playing: plan.playing,
      seconds: REPORT_SECONDS,
      shownFrames: same ? Math.max(0, shown - this.lastFrames!.shown) : 0,
      droppedFrames: same ? Math.max(0, dropped - this.lastFrames!.dropped) : 0,
      waiting: stats.waiting,
      stalled: stats.stalled,
      seeks: stats.seeks,
      rateChanges: stats.rateChanges,
      playbackRate: element.playbackRate,
      driftMs: plan.layer === "song" ? stats.driftMs : null,
      readings: stats.readings,
      longestGapMs: Math.round(stats.longestGapMs),
      bufferedAheadSeconds: bufferedAhead(element),
      width: element.videoWidth,
      height: element.videoHeight,
    };
    engineBridge()
      .videoReport(report)
      .catch(() => {});
    this.lastFrames = { element, shown, dropped };
    this.stats = { ...freshStats(), lastReadingAt: stats.lastReadingAt, driftMs: stats.driftMs };
  }
}

function playQuietly(element: HTMLVideoElement) {
  // Muted, so never refused by autoplay rules; a refusal is ignored all the same.
  try {
    const played = element.play();
    if (played) played.catch(() => {});
  } catch {
    // ignored
  }
}

/** How much is buffered past the position, to a tenth of a second, in the range that holds it. */
function bufferedAhead(element: HTMLVideoElement): number | null {
  const t = element.currentTime;
  let ahead: number | null = null;
  const ranges = element.buffered;
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) <= t && t <= ranges.end(i)) ahead = ranges.end(i) - t;
  }
  return ahead === null ? null : Math.round(ahead * 10) / 10;
}

// ------------------------------------------------------------------------------ the subtitles

const cleanLines = (lines: unknown): CueView[] =>
  Array.isArray(lines)
    ? lines.filter(
        (l): l is CueView =>
          !!l && typeof l === "object" && Number.isFinite(l.startMs) && Number.isFinite(l.endMs) && typeof l.text === "string",
      )
    : [];

const secondsOf = (s: EngineState) => (s.snapshot && s.snapshot.sampleRate > 0 ? s.snapshot.position / s.snapshot.sampleRate : 0);

function SubtitleText({ lines }: { lines: readonly CueView[] }) {
  const text = useEngine((s) => cueAt(lines, secondsOf(s)));
  if (text === null) return null;
  // Text only, its line breaks kept by the style sheet: the file's words are never markup.
  return (
    <div
      role="status"
      aria-label="Subtitles"
      className="pointer-events-none absolute inset-x-[5%] bottom-[6%] z-30 flex max-h-[88%] justify-center overflow-hidden"
    >
      <p className="stage-subtitle max-w-full">{text}</p>
    </div>
  );
}

/** The lines of the song's subtitles, read when they become due, held with the asset they were read for. */
function useSubtitleLines(song: SongId | null, asset: string | null) {
  const [held, setHeld] = useState<{ asset: string; lines: CueView[] } | null>(null);
  useEffect(() => {
    if (song === null || asset === null) return;
    let current = true;
    engineBridge()
      .songSubtitles(song)
      .then(
        (lines) => {
          if (current) setHeld({ asset, lines: cleanLines(lines) });
        },
        // A failed read leaves the lines held before.
        () => {},
      );
    return () => {
      current = false;
    };
  }, [song, asset]);
  return held;
}

// ------------------------------------------------------------------------------ the picture

const FILL = "absolute inset-0 h-full w-full object-contain";
const EASED = "opacity 300ms ease";

/** The stage picture, filling its parent. */
export function StageVideo({ className }: { className?: string }) {
  const driver = useRef<Driver | null>(null);
  if (driver.current === null) driver.current = new Driver();
  const d = driver.current;

  const context = useEngine((s) => s.snapshot?.context ?? NO_STAGE_INPUT.context);
  const song = useEngine((s) => s.snapshot?.song ?? null);
  const idle = useEngine((s) => s.snapshot?.idle ?? NO_STAGE_INPUT.idle);
  const library = useLibrary((s) => s.library);
  const plan = useMemo(
    () => stageVideoPlan({ ...NO_STAGE_INPUT, context, song, idle }, library?.songs ?? [], library?.idleVideo ?? null),
    [context, song, idle, library],
  );
  const songUrl = plan.song ? videoUrl(plan.song.asset) : null;
  const idleUrl = plan.idle ? videoUrl(plan.idle.asset) : null;
  const subtitleAsset = plan.subtitles?.asset ?? null;
  const held = useSubtitleLines(song, subtitleAsset);

  // The frame loop, the store subscriptions and the report timer live as long as the picture.
  useEffect(() => {
    let frame = 0;
    const loop = () => {
      d.drewAt = steadyNow();
      d.look();
      frame = requestAnimationFrame(loop);
    };
    frame = requestAnimationFrame(loop);
    const stopEngine = useEngine.subscribe((state, previous) => d.heard(state, previous));
    const stopLibrary = useLibrary.subscribe((state: LibraryState, previous: LibraryState) => {
      if (state.library !== previous.library) d.paint();
    });
    const timer = setInterval(() => d.report(), REPORT_SECONDS * 1000);
    return () => {
      cancelAnimationFrame(frame);
      stopEngine();
      stopLibrary();
      clearInterval(timer);
    };
  }, [d]);

  // A new source or layer is looked at at once, not on the next frame.
  useLayoutEffect(() => {
    d.look();
  }, [d, songUrl, idleUrl, plan.layer]);

  // Warm the song's video up whenever it is there and not playing.
  useEffect(() => {
    const element = d.song;
    if (!element || songUrl === null || plan.playing) return;
    return d.prime(element);
  }, [d, songUrl, plan.playing]);

  const count = { onWaiting: d.countWaiting, onStalled: d.countStalled, onPlaying: d.playingOn, onTimeUpdate: d.playingOn };
  const idleOpacity = plan.layer === "idle" ? 1 : 0;

  return (
    <div data-testid="stage-video" className={cn("relative h-full w-full overflow-hidden bg-stage", className)}>
      {idleUrl !== null && (
        <>
          <video
            key={`${idleUrl} first`}
            ref={d.setFirst}
            src={idleUrl}
            muted
            playsInline
            preload="auto"
            aria-label="Idle video"
            className={FILL}
            style={{ zIndex: 1, opacity: idleOpacity, transition: EASED }}
            onLoadedMetadata={(e) => silence(e.currentTarget)}
            {...count}
          />
          <video
            key={`${idleUrl} second`}
            ref={d.setSecond}
            src={idleUrl}
            muted
            playsInline
            preload="auto"
            aria-hidden
            className={FILL}
            style={{ zIndex: 0, opacity: idleOpacity, transition: EASED }}
            onLoadedMetadata={(e) => silence(e.currentTarget)}
            {...count}
          />
        </>
      )}
      {songUrl !== null && (
        <video
          key={songUrl}
          ref={d.setSong}
          src={songUrl}
          muted
          playsInline
          preload="auto"
          loop={plan.loops}
          aria-label="Song video"
          className={FILL}
          style={{ zIndex: 2, transition: EASED }}
          onLoadedMetadata={(e) => {
            silence(e.currentTarget);
            const length = e.currentTarget.duration;
            d.songLength = Number.isFinite(length) && length > 0 ? length : null;
            d.paint();
          }}
          onDurationChange={(e) => {
            const length = e.currentTarget.duration;
            d.songLength = Number.isFinite(length) && length > 0 ? length : null;
          }}
          {...count}
        />
      )}
      {held !== null && subtitleAsset !== null && held.asset === subtitleAsset && <SubtitleText lines={held.lines} />}
    </div>
  );
}
