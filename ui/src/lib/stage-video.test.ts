import { describe, expect, it } from "vitest";
import {
  FRESH,
  JUMP_LEAD_SECONDS,
  NO_CLOCK,
  NO_FADE,
  START_LEAD_SECONDS,
  clockAt,
  cueAt,
  fadeOpacity,
  follow,
  forget,
  hear,
  readyToFollow,
  stageVideoPlan,
  type FollowInput,
  type FollowMemory,
  type FollowStep,
  type StageVideoInput,
  type TransportClock,
} from "./stage-video";
import type { SongView, VideoView } from "../types/contracts";

const FRAME = 1 / 60;

/** Readings heard at `ats` (arrival times) carrying `position(at)`. */
function heard(ats: number[], position: (at: number) => number, clock: TransportClock = NO_CLOCK, rate = 1) {
  return ats.reduce((c, at) => hear(c, position(at), rate, at), clock);
}
const every = (from: number, to: number, step: number) => {
  const out: number[] = [];
  for (let t = from; t <= to + 1e-9; t += step) out.push(Number(t.toFixed(6)));
  return out;
};

describe("the transport clock", () => {
  it("has no answer before its first reading", () => {
    expect(clockAt(NO_CLOCK, 10)).toBeNull();
  });

  it("runs a reading forward at the transport's speed", () => {
    expect(clockAt(hear(NO_CLOCK, 12, 1, 100), 100.5)).toBeCloseTo(12.5, 9);
  });

  it("follows the quickest of readings that arrive late by different amounts", () => {
    // Sent every 33 ms from song time 5 s on; each arrives 0 to 30 ms late, one of them at once.
    const lates = [0.012, 0.03, 0.0, 0.021, 0.008, 0.027, 0.015];
    let clock = NO_CLOCK;
    for (let i = 0; i < 30; i++) {
      const sent = 10 + i * 0.033;
      const late = lates[i % lates.length];
      clock = hear(clock, 5 + (sent - 10), 1, sent + late);
    }
    expect(clockAt(clock, 11.2)!).toBeCloseTo(5 + 1.2, 9);
  });

  it("is not pulled back by readings that reach the window together after it was busy for half a second", () => {
    // Steady readings to 1.0 s, then nothing until 1.5 s, when fifteen arrive at once, each with
    // the play head of when it was sent.
    let clock = heard(every(0, 1, 0.033), (at) => at);
    const before = clockAt(clock, 1.5);
    for (const sent of every(1.02, 1.48, 0.033)) clock = hear(clock, sent, 1, 1.5);
    expect(clockAt(clock, 1.5)).toBeCloseTo(before!, 9);
    expect(clockAt(clock, 1.5)).toBeCloseTo(1.5, 1);
  });

  it("moves on at once with the one reading that shows a jump forward", () => {
    const clock = hear(heard(every(0, 1, 0.033), (at) => at), 60, 1, 1.05);
    expect(clockAt(clock, 1.05)).toBeCloseTo(60, 9);
  });

  it.each([
    ["two readings 10 s behind", [2.0, 2.1], 12.1],
    ["three readings 10 s behind within a twentieth of a second", [2.0, 2.02, 2.05], 12.05],
    ["three readings 10 s behind over a tenth of a second", [2.0, 2.05, 2.1], 2.1],
  ])("after a seek back, %s leave the clock at %s", (_name, ats, expected) => {
    // The music ran from 10 s at steady time 0; at 2 s it was sought back by 10 s.
    let clock = heard(every(1, 1.98, 0.033), (at) => 10 + at);
    for (const at of ats) clock = hear(clock, at, 1, at);
    const last = ats[ats.length - 1];
    expect(clockAt(clock, last)).toBeCloseTo(expected, 6);
  });

  it("keeps only the new reading when the rate changes", () => {
    const clock = hear(heard(every(0, 0.5, 0.033), (at) => at), 3, 1.5, 0.6);
    expect(clock.rate).toBe(1.5);
    expect(clock.readings).toHaveLength(1);
    expect(clockAt(clock, 1.6)).toBeCloseTo(3 + 1.5, 9);
  });

  it("forgets readings older than a second", () => {
    const clock = heard([0, 0.5, 1.2], (at) => at);
    expect(clock.readings.map((r) => r.at)).toEqual([0.5, 1.2]);
  });
});

// ------------------------------------------------------------------------------ the follower

const look = (memory: FollowMemory, input: Partial<FollowInput>): FollowStep =>
  follow(memory, { current: 0, target: 0, playing: true, rate: 1, duration: 200, loop: false, now: 0, seeking: false, ready: true, ...input });

/**
 * A picture played at the rate the follower asks for, drawn at 60 frames a second against music
 * that runs from `music` at steady time `from`. Answers every step and the element's positions.
 */
function play(options: {
  memory?: FollowMemory;
  from: number;
  seconds: number;
  picture: number;
  music: number;
  duration?: number | null;
  loop?: boolean;
  musicAt?: (now: number) => number;
  /** How long a seek keeps the element busy, standing still. */
  seekStall?: number;
}) {
  let memory = options.memory ?? FRESH;
  let current = options.picture;
  let rate = 1;
  let busyUntil = -Infinity;
  const steps: Array<FollowStep & { now: number; current: number; target: number }> = [];
  for (let now = options.from; now < options.from + options.seconds; now += FRAME) {
    const target = options.musicAt ? options.musicAt(now) : options.music + (now - options.from);
    const seeking = now < busyUntil;
    const step = look(memory, { current, target, now, seeking, duration: options.duration ?? 200, loop: options.loop ?? false });
    steps.push({ ...step, now, current, target });
    memory = step.memory;
    if (step.seek !== null) {
      current = step.seek;
      busyUntil = now + (options.seekStall ?? 0);
    }
    rate = step.playbackRate;
    if (now + FRAME >= busyUntil) current += rate * FRAME;
  }
  return { steps, memory, current };
}

describe("the follower, held", () => {
  it.each([
    ["with no play head", null, 5, null, false],
    ["20 ms from its place", 10, 10 + START_LEAD_SECONDS + 0.02, null, true],
    ["40 ms from its place", 10, 10 + START_LEAD_SECONDS + 0.04, 10 + START_LEAD_SECONDS, false],
    ["a long way from its place", 10, 0, 10 + START_LEAD_SECONDS, false],
  ])("%s: seeks to %s", (_name, target, current, seek, held) => {
    const step = look(FRESH, { playing: false, target, current });
    if (seek === null) expect(step.seek).toBeNull();
    else expect(step.seek).toBeCloseTo(seek, 9);
    expect(step.memory.held).toBe(held);
    expect(step.playbackRate).toBe(1);
    expect(step.drift).toBeNull();
  });

  it("forgets everything but the leads", () => {
    const busy: FollowMemory = { ...FRESH, running: true, nudge: 1, step: 0.05, startLead: 0.2, jumpLead: 0.3, samples: [{ at: 1, gap: 0.2 }] };
    const step = look(busy, { playing: false, target: 4, current: 4.2 });
    expect(step.memory).toEqual({ ...FRESH, startLead: 0.2, jumpLead: 0.3, held: true });
  });

  it("aims a song that ended within the video's length", () => {
    expect(look(FRESH, { playing: false, target: 30, current: 2, duration: 10 }).seek).toBe(10);
  });
});

describe("the follower, playing", () => {
  it.each([
    ["still loading", { ready: false }],
    ["landing from a seek", { seeking: true }],
  ])("abandons catching up while %s", (_name, input) => {
    const catching: FollowMemory = { ...FRESH, running: true, nudge: 1, step: 0.02, until: 9, samples: [{ at: 1, gap: -0.1 }], last: { at: 1, current: 3 }, countsFrom: 0.5, learning: "jump" };
    const step = look(catching, { ...input, current: 3, target: 3.2, now: 1.1 });
    expect(step).toEqual({
      seek: null,
      playbackRate: 1,
      memory: { ...catching, samples: [], nudge: 0, last: null, countsFrom: null },
      drift: null,
    });
  });

  it("plays at its own speed until the first reading, and learns from a start only when it was held", () => {
    const fromHeld = look({ ...FRESH, held: true }, { target: null, current: 3, now: 1 });
    expect(fromHeld).toMatchObject({ seek: null, playbackRate: 1, drift: null });
    expect(fromHeld.memory).toMatchObject({ running: true, learning: "start", last: { at: 1, current: 3 } });
    expect(look(FRESH, { target: null, current: 3, now: 1 }).memory.learning).toBeNull();
  });

  it("measures nothing until the picture has been seen moving for 0.15 s", () => {
    let m = look({ ...FRESH, held: true }, { current: 1, target: 1, now: 0 }).memory;
    expect(m.countsFrom).toBeNull();
    m = look(m, { current: 1, target: 1.01, now: 0.01 }).memory; // stood still
    expect(m.countsFrom).toBeNull();
    m = look(m, { current: 1.02, target: 1.03, now: 0.03 }).memory; // moved
    expect(m.countsFrom).toBeCloseTo(0.18, 9);
    const early = look(m, { current: 1.1, target: 1.15, now: 0.17 });
    expect(early.memory.samples).toEqual([]);
    const counted = look(early.memory, { current: 1.12, target: 1.16, now: 0.18 });
    expect(counted.memory.samples).toHaveLength(1);
  });

  it("does not take a move of a second or more, nor a move back, for the picture moving", () => {
    const m: FollowMemory = { ...FRESH, running: true, last: { at: 0, current: 5 } };
    expect(look(m, { current: 6, target: 6, now: 0.02 }).memory.countsFrom).toBeNull();
    expect(look(m, { current: 4.9, target: 6, now: 0.02 }).memory.countsFrom).toBeNull();
  });

  it("holds the last frame of a video that does not loop once the song is past it, moving it there once", () => {
    const m: FollowMemory = { ...FRESH, running: true, nudge: 1, step: 0.02, samples: [{ at: 1, gap: 0 }] };
    const far = look(m, { duration: 10, target: 12, current: 8.9, now: 2 });
    expect(far.seek).toBe(10);
    expect(far.playbackRate).toBe(1);
    expect(far.memory).toMatchObject({ samples: [], nudge: 0 });
    expect(look(m, { duration: 10, target: 12, current: 9.1, now: 2 }).seek).toBeNull();
  });

  it("measures a looping video the short way across the loop", () => {
    // A 10 s loop at song time 20.05 s is aimed at 0.05 s; a picture at 9.95 s is a tenth behind.
    const m: FollowMemory = { ...FRESH, running: true, last: { at: 0, current: 9.93 }, countsFrom: 0 };
    const step = look(m, { duration: 10, loop: true, target: 20.05, current: 9.95, now: 1 });
    expect(step.memory.samples.at(-1)!.gap).toBeCloseTo(-0.1, 9);
  });

  it.each([
    ["40 ms behind", -0.04, 1, 0],
    ["40 ms ahead", 0.04, 1, 0],
    ["60 ms behind", -0.06, 1.02, 1],
    ["60 ms ahead", 0.06, 0.98, -1],
    ["0.9 s behind", -0.9, 1.1, 1],
    ["46 ms behind", -0.046, 1 + 0.046 / 3, 1],
  ])("a steady drift %s is answered at speed %s", (_name, gap, speed, nudge) => {
    // The picture has been moving and measured long enough: the next look decides.
    const m: FollowMemory = { ...FRESH, running: true, countsFrom: 0, last: { at: 0.98, current: 10 } };
    const samples = every(0.5, 0.99, FRAME).map((at) => ({ at, gap }));
    const step = look({ ...m, samples }, { current: 10 + FRAME, target: 10 + FRAME - gap, now: 1 });
    expect(step.drift).toBeCloseTo(gap, 9);
    expect(step.playbackRate).toBeCloseTo(speed, 9);
    expect(step.memory.nudge).toBe(nudge);
  });

  it("catches up a steady 60 ms behind at 2 % faster and stops within 10 ms, at the music's own speed", () => {
    const { steps } = play({ memory: { ...FRESH, held: false }, from: 0, seconds: 8, picture: 9.94, music: 10 });
    const rates = steps.map((s) => s.playbackRate.toFixed(4)).filter((r, i, all) => i === 0 || r !== all[i - 1]);
    expect(rates).toEqual(["1.0000", "1.0200", "1.0000"]);
    const stop = steps.findIndex((s, i) => i > 0 && s.playbackRate === 1 && steps[i - 1].playbackRate !== 1);
    expect(Math.abs(steps[stop].current - steps[stop].target)).toBeLessThan(0.0125);
    const after = steps.slice(stop + 60);
    expect(Math.max(...after.map((s) => Math.abs(s.current - s.target)))).toBeLessThan(0.045);
  });

  it.each([
    ["the newest 0.15 s are within 10 ms", [-0.005], 0, true],
    ["the picture went past", [0.012], 0, true],
    ["catching up took too long", [-0.03], 4.6, true],
    ["none of these", [-0.03], 1, false],
  ])("stops catching up when %s", (_name, gaps, later, stops) => {
    const m: FollowMemory = { ...FRESH, running: true, countsFrom: 0, nudge: 1, step: 0.02, until: 4.5, last: { at: 0.98 + later, current: 10 } };
    const now = 1 + later;
    const samples = [...every(now - 0.5, now - 0.16, FRAME).map((at) => ({ at, gap: -0.06 })), ...every(now - 0.14, now - 0.01, FRAME).map((at) => ({ at, gap: gaps[0] }))];
    const step = look({ ...m, samples }, { current: 10.01, target: 10.01 - gaps[0], now });
    expect(step.memory.nudge).toBe(stops ? 0 : 1);
    expect(step.memory.samples).toHaveLength(stops ? 0 : samples.length + 1);
    expect(step.playbackRate).toBeCloseTo(stops ? 1 : 1.02, 9);
    // Step and until stay as they were.
    expect(step.memory.step).toBe(0.02);
    expect(step.memory.until).toBe(4.5);
  });

  it("jumps a jump lead ahead of the music when 1.2 s behind for 0.2 s, and learns from it", () => {
    const m: FollowMemory = { ...FRESH, running: true, countsFrom: 0, last: { at: 1, current: 8.8 } };
    const samples = [0.85, 0.9, 0.95, 1.0].map((at) => ({ at, gap: -1.2 }));
    const step = look({ ...m, samples }, { current: 8.82, target: 10.02, now: 1.02 });
    expect(step.seek).toBeCloseTo(10.02 + JUMP_LEAD_SECONDS, 9);
    expect(step.memory).toMatchObject({ samples: [], nudge: 0, last: null, countsFrom: null, learning: "jump" });
    // The picture lands 0.1 s early: the next jump lead is 0.15 − 0.8 × 0.1 = 0.07 s.
    const { memory } = play({ memory: step.memory, from: 1.1, seconds: 1, picture: 10.1 + 0.1 + 0.08, music: 10.1 + 0.08 });
    expect(memory.jumpLead).toBeCloseTo(0.07, 2);
    expect(memory.learning).toBeNull();
  });

  it.each([
    ["three measurements", [0.9, 0.95, 1.0]],
    ["measurements spanning less than 0.15 s", [0.92, 0.96, 0.98, 1.0]],
  ])("does not jump on %s", (_name, ats) => {
    const m: FollowMemory = { ...FRESH, running: true, countsFrom: 0, last: { at: 1, current: 8.8 } };
    const samples = ats.map((at) => ({ at, gap: -1.2 }));
    expect(look({ ...m, samples }, { current: 8.82, target: 10.02, now: 1.02 }).seek).toBeNull();
  });

  it("catches 0.9 s behind up by speed rather than jumping", () => {
    const { steps } = play({ from: 0, seconds: 2, picture: 9.1, music: 10 });
    expect(steps.every((s) => s.seek === null)).toBe(true);
    expect(Math.max(...steps.map((s) => s.playbackRate))).toBeCloseTo(1.1, 9);
  });

  it("catches up after a seek: out by 8 s, it jumps once and then stays within 40 ms", () => {
    const seekAt = 3;
    const musicAt = (now: number) => (now < seekAt ? 10 + now : 30 + now);
    // The element stands still for 0.12 s while it decodes from the keyframe before its new place.
    const { steps } = play({ from: 0, seconds: 10, picture: 10, music: 10, musicAt, seekStall: 0.12 });
    const seeks = steps.filter((s) => s.seek !== null);
    expect(seeks).toHaveLength(1);
    expect(seeks[0].now - seekAt).toBeLessThan(0.25);
    const settled = steps.filter((s) => s.now > seekAt + 2.5);
    expect(Math.max(...settled.map((s) => Math.abs(s.current - s.target)))).toBeLessThan(0.04);
  });
});

describe("the learned leads", () => {
  it.each([
    ["a start 0.05 s late with a lead of 0.03 s", 0.03, -0.05, 0.07],
    ["a start 0.1 s late with a lead of 0.45 s", 0.45, -0.1, 0.5],
    ["a start 0.1 s early with a lead of 0.05 s", 0.05, 0.1, 0],
  ])("%s makes the next start lead %s", (_name, lead, drift, next) => {
    const m: FollowMemory = { ...FRESH, running: true, countsFrom: 0, learning: "start", startLead: lead, last: { at: 0.98, current: 10 } };
    const samples = every(0.5, 0.99, FRAME).map((at) => ({ at, gap: drift }));
    const step = look({ ...m, samples }, { current: 10.02, target: 10.02 - drift, now: 1 });
    expect(step.memory.startLead).toBeCloseTo(next, 9);
    expect(step.memory.learning).toBeNull();
  });

  it("a started picture that runs late by a steady amount teaches it to the next start", () => {
    // The picture gets going 50 ms after Play; held at a 30 ms lead, it measures 20 ms late.
    let memory: FollowMemory = look(FRESH, { playing: false, target: 10, current: 10 + START_LEAD_SECONDS }).memory;
    expect(memory.held).toBe(true);
    const { memory: after } = play({ memory, from: 0.05, seconds: 1, picture: 10 + START_LEAD_SECONDS, music: 10.05 });
    expect(after.startLead).toBeCloseTo(START_LEAD_SECONDS + 0.8 * 0.02, 3);
    memory = forget(after);
    expect(memory).toEqual({ ...FRESH, startLead: after.startLead, jumpLead: JUMP_LEAD_SECONDS });
  });
});

// ------------------------------------------------------------------------------ plan, fade, cues

const video = (asset: string): VideoView => ({ asset, file: `${asset}.mp4`, importedAt: 0, width: 1080, height: 1080, fps: 30, codec: "avc1", advice: [] });
const subtitles = { asset: "subs-1", file: "words.srt", importedAt: 0, cues: 3 };

function songView(extra: Partial<SongView>): SongView {
  return {
    id: "song-1", name: "Song", artist: "", notes: "", folder: "song", audio: {}, missingRoles: [], durationSeconds: 200, problems: [], pins: [], markers: [], cues: [],
    favorite: false, video: null, videoFade: { inMs: 0, outMs: 0 }, videoLoops: false, subtitles: null, ...extra,
  };
}

describe("the stage plan", () => {
  const withVideo = [songView({ video: video("song"), subtitles, videoFade: { inMs: 500, outMs: 1000 }, videoLoops: true })];
  const withoutVideo = [songView({ subtitles })];
  const idleVideo = video("idle");
  const input = (context: StageVideoInput["context"], idle: StageVideoInput["idle"]): StageVideoInput => ({ context, song: "song-1", position: 96000, sampleRate: 48000, idle });

  it.each([
    ["up", "idle", "present", "any", "idle", false],
    ["up", "paused", "present", "present", "idle", false],
    ["up", "idle", "absent", "present", "none", false],
    ["held", "playing", "present", "present", "song", true],
    ["down", "playing", "any", "present", "song", true],
    ["down", "playing", "any", "absent", "none", true],
    ["down", "paused", "any", "present", "song", true],
    ["down", "paused", "any", "absent", "none", true],
    ["down", "idle", "present", "present", "none", false],
    ["down", "finished", "present", "present", "none", false],
  ] as const)("idle loop %s, transport %s, idle video %s, song video %s: %s", (loop, context, idleHas, songHas, layer, subs) => {
    const idle = loop === "up" ? "ready" : loop;
    const plan = stageVideoPlan(input(context, idle), songHas === "absent" ? withoutVideo : withVideo, idleHas === "absent" ? null : idleVideo);
    expect(plan.layer).toBe(layer);
    expect(plan.subtitles).toEqual(subs ? subtitles : null);
    expect(plan.playing).toBe(context === "playing");
  });

  it("keeps the song's video ready while the idle loop is up, with its fade, length and loop", () => {
    const plan = stageVideoPlan(input("idle", "over"), withVideo, idleVideo);
    expect(plan).toEqual({
      layer: "idle", song: video("song"), idle: idleVideo, playing: false, seconds: 2,
      fade: { inMs: 500, outMs: 1000 }, songSeconds: 200, subtitles: null, loops: true,
    });
  });

  it("is black with nothing else when there is no snapshot's song or sample rate", () => {
    expect(stageVideoPlan({ context: "playing", song: "gone", position: 5, sampleRate: 0, idle: "down" }, withVideo, null)).toEqual({
      layer: "none", song: null, idle: null, playing: true, seconds: 0, fade: NO_FADE, songSeconds: null, subtitles: null, loops: false,
    });
  });
});

describe("the song video's brightness", () => {
  it.each([
    ["a fade in of 2000 ms at 0.5 s", 0.5, { inMs: 2000, outMs: 0 }, 200, null, 0.25],
    ["a fade out of 3000 ms in a 200 s song at 198.5 s", 198.5, { inMs: 0, outMs: 3000 }, 200, null, 0.5],
    ["a 180 s video in a 200 s song fading out over 2 s, at 179 s", 179, { inMs: 0, outMs: 2000 }, 200, 180, 0.5],
    ["the same from 180 s on", 185, { inMs: 0, outMs: 2000 }, 200, 180, 0],
    ["a 3 s song fading in and out over 2 s, at 1 s", 1, { inMs: 2000, outMs: 2000 }, 3, null, 0.5],
    ["the same at 2 s", 2, { inMs: 2000, outMs: 2000 }, 3, null, 0.5],
    ["no fade out when no length is known", 500, { inMs: 0, outMs: 2000 }, null, null, 1],
    ["lengths of 0 or not finite counted as unknown", 5, { inMs: 0, outMs: 2000 }, 0, Infinity, 1],
    ["a cut", 0, NO_FADE, 200, 180, 1],
    ["before the top of the song", -1, { inMs: 1000, outMs: 0 }, 200, null, 0],
  ])("%s is %s", (_name, seconds, fade, songSeconds, videoSeconds, brightness) => {
    expect(fadeOpacity({ seconds, fade, songSeconds, videoSeconds })).toBeCloseTo(brightness, 9);
  });
});

describe("the subtitle text at a time", () => {
  const lines = [
    { startMs: 1000, endMs: 3000, text: "first" },
    { startMs: 2000, endMs: 4000, text: "second\nover two lines" },
  ];
  it.each([
    [0.5, null],
    [1.0, "first"],
    [2.5, "first\nsecond\nover two lines"],
    [3.0, "second\nover two lines"],
    [4.0, null],
  ])("at %s s: %j", (seconds, text) => {
    expect(cueAt(lines, seconds)).toBe(text);
  });
  it("has nothing to show without lines", () => {
    expect(cueAt([], 2)).toBeNull();
  });
});

describe("readyToFollow", () => {
  it.each([
    // readyState, paused, waiting, ready
    [4, false, false, true],
    [3, true, false, true],
    [3, false, true, true],
    // A picture that plays on while its web view says it has only the current frame.
    [2, false, false, true],
    [2, true, false, false],
    [2, false, true, false],
    [1, false, false, false],
    [0, false, false, false],
  ])("ready state %i, paused %s, waiting %s: %s", (readyState, paused, waiting, ready) => {
    expect(readyToFollow(readyState, paused, waiting)).toBe(ready);
  });
});
