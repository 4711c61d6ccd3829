// The stage picture in Debian's headless Chromium: the built page at "#video" in front of a
// scripted engine whose transport runs on the page's steady clock (e2e/stage-shell.js), with
// short clips made by FFmpeg at test time and served from the page's own origin with byte ranges.
// It measures how closely the song's video follows the engine, how it catches up after a seek,
// that the idle loop's turns never show a black frame, the follower's main-thread time per frame
// and the frames dropped over a song.
//
// TESKA_STAGE_SECONDS sets how long a song is measured (default 12 s; 180 for a whole song).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { eventually, harness, shot } from "./harness.mjs";

const SECONDS = Number(process.env.TESKA_STAGE_SECONDS || 12);
const RATE = 48000;
let base;
/** The folder the clips are made in, removed at the end. */
let clipDir;
let clips;
/** The program's own command list, when this tree has the reader of it: the shell answers no other. */
let registered;
let codec;

const figure = (name, value) => harness.figure(name, value);

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-y", ...args]);
}

/** A test picture of `seconds` at 30 frames a second, keyframes two seconds apart, as H.264 or WebM. */
function makeClip(dir, name, seconds, kind, { size = 320, filter = null } = {}) {
  const file = path.join(dir, `${name}.${kind === "h264" ? "mp4" : "webm"}`);
  const input = ["-f", "lavfi", "-i", `testsrc2=size=${size}x${size}:rate=30:duration=${seconds}`];
  const vf = filter ? ["-vf", filter] : [];
  const enc =
    kind === "h264"
      ? ["-c:v", "libx264", "-preset", "ultrafast", "-g", "60", "-pix_fmt", "yuv420p", "-movflags", "+faststart"]
      : ["-c:v", "libvpx", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "800k", "-g", "60"];
  ffmpeg([...input, ...vf, ...enc, file]);
  return { path: file, type: kind === "h264" ? "video/mp4" : "video/webm", data: fs.readFileSync(file) };
}

/** Serves the clips under /media/ of the page's origin, in pieces of at most 4 MiB, as the core does. */
async function serveMedia(context, files) {
  const MOST = 4 * 1024 * 1024;
  await context.route(`${base}/media/**`, async (route) => {
    const url = new URL(route.request().url());
    const file = files[decodeURIComponent(url.pathname.slice("/media/".length))];
    if (!file) return route.fulfill({ status: 404, body: "" });
    const length = file.data.length;
    const range = /^bytes=(\d*)-(\d*)$/.exec(route.request().headers().range || "");
    let start = 0;
    let end = Math.min(length, MOST) - 1;
    if (range) {
      if (range[1] === "") start = Math.max(0, length - Number(range[2]));
      else start = Number(range[1]);
      end = range[1] !== "" && range[2] !== "" ? Number(range[2]) : length - 1;
      end = Math.min(end, start + MOST - 1, length - 1);
      if (start >= length) return route.fulfill({ status: 416, headers: { "Content-Range": `bytes */${length}` }, body: "" });
    }
    const whole = !range && end === length - 1;
    await route.fulfill({
      status: whole ? 200 : 206,
      headers: {
        "Content-Type": file.type,
        "Accept-Ranges": "bytes",
        ...(whole ? {} : { "Content-Range": `bytes ${start}-${end}/${length}` }),
      },
      body: file.data.subarray(start, end + 1),
    });
  });
}

const video = (asset) => ({ asset, file: `${asset}.mp4`, importedAt: 0, width: 320, height: 320, fps: 30, codec: "avc1", advice: [] });

function song(id, extra) {
  return {
    id, name: "Clip", artist: "The Band", notes: "", folder: "clip", audio: { backing: { file: "backing.wav", importedAt: 0 } },
    missingRoles: [], durationSeconds: 600, problems: [], pins: [], markers: [], cues: [], favorite: false,
    video: null, videoFade: { inMs: 0, outMs: 0 }, videoLoops: false, subtitles: null, ...extra,
  };
}

/**
 * The stage page in front of the scripted engine, with every frame's main-thread cost of the
 * page's own frame callbacks recorded (the stage picture's look is the only one) apart from the
 * journey's own sampling.
 */
async function stagePage(init, files) {
  const opened = await harness.newPage({ fake: true, shell: "stage-shell.js", init: { ...init, registered }, width: 960, height: 540 });
  await serveMedia(opened.context, files);
  await opened.page.addInitScript(() => {
    const raf = window.requestAnimationFrame.bind(window);
    window.__ownFrame = raf;
    window.__frameCost = [];
    window.requestAnimationFrame = (cb) =>
      raf((ts) => {
        const t0 = performance.now();
        try {
          cb(ts);
        } finally {
          window.__frameCost.push(performance.now() - t0);
        }
      });
  });
  await opened.page.goto(`${base}/fake.html#video`);
  await opened.page.getByTestId("stage-video").waitFor();
  return opened;
}

/** The song video's distance from the engine's play head on every drawn frame for `seconds`. */
const sampleDrift = (page, seconds) =>
  page.evaluate(
    (ms) =>
      new Promise((resolve) => {
        const out = [];
        const end = performance.now() + ms;
        const loop = () => {
          const v = document.querySelector('video[aria-label="Song video"]');
          if (v) out.push({ t: performance.now(), gap: v.currentTime - window.__stage.trueSeconds(), rate: v.playbackRate });
          if (performance.now() < end) window.__ownFrame(loop);
          else resolve(out);
        };
        window.__ownFrame(loop);
      }),
    seconds * 1000,
  );

/** The element's frame counts, as plain numbers (the quality object itself does not cross over). */
const framesOf = (v) => {
  const q = v.getVideoPlaybackQuality();
  return { totalVideoFrames: q.totalVideoFrames, droppedVideoFrames: q.droppedVideoFrames };
};

const quantile = (values, q) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const ms = (s) => `${(s * 1000).toFixed(1)} ms`;

/**
 * How long after `from` the gap came within 40 ms and stayed there to the end of the samples. The gap
 * is the median of the samples over the last 0.15 s, as the follower itself measures it: one sample
 * read between two frames can stray by a few milliseconds.
 */
function settledAfter(samples, from) {
  let last = from;
  samples.forEach((s, i) => {
    if (s.t < from) return;
    const recent = samples.slice(0, i + 1).filter((r) => r.t > s.t - 150 && r.t >= from);
    if (Math.abs(quantile(recent.map((r) => r.gap), 0.5)) >= 0.04) last = s.t;
  });
  return (last - from) / 1000;
}

before(async () => {
  await harness.start();
  base = harness.base;
  registered = harness.registered;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "teska-stage-"));
  clipDir = dir;
  // H.264 is what the stage is made for; it is used when this Chromium shows it playing.
  const probe = makeClip(dir, "probe", 2, "h264");
  const { page, context } = await harness.newPage();
  await serveMedia(context, { probe });
  await page.goto(`${base}/`);
  const frames = await page.evaluate(async () => {
    const v = document.createElement("video");
    v.muted = true;
    v.src = "/media/probe";
    document.body.append(v);
    try {
      await v.play();
    } catch {
      return 0;
    }
    // Up to five seconds for ten frames: a clip that does not play here never gets there.
    const until = performance.now() + 5000;
    while (v.getVideoPlaybackQuality().totalVideoFrames < 10 && performance.now() < until) {
      // The next frame shown, or a tenth of a second when none comes.
      await new Promise((r) => {
        v.requestVideoFrameCallback(() => r());
        setTimeout(r, 100);
      });
    }
    return v.getVideoPlaybackQuality().totalVideoFrames;
  });
  await context.close();
  codec = frames >= 10 ? "h264" : "webm";
  figure("clips played as", codec === "h264" ? "H.264 (shown to play in this Chromium)" : "WebM VP8 (H.264 did not play here)");
  clips = {
    song: makeClip(dir, "song", Math.max(60, SECONDS + 40), codec),
    // Bright throughout, so that a black frame cannot hide in the picture itself.
    idle: makeClip(dir, "idle", 1.5, codec, { size: 160, filter: "lutyuv=y=val*0.5+110" }),
  };
});

after(async () => {
  try {
    await harness.stop("stage-report.md", "Stage video figures (headless Chromium on this machine)");
  } finally {
    if (clipDir) fs.rmSync(clipDir, { recursive: true, force: true });
  }
});

test("a song's video follows the engine's play head within 40 ms once settled, with its subtitles over it", async () => {
  const lines = [
    { startMs: 0, endMs: 2000, text: "First <b>line</b>" },
    { startMs: 2000, endMs: 600000, text: "And the rest\nover two lines" },
  ];
  const init = { songs: [song("s-1", { video: video("song"), subtitles: { asset: "subs-1", file: "clip.srt", importedAt: 0, cues: 2 } })], subtitleLines: lines };
  const { page, context } = await stagePage(init, { song: clips.song });
  const songVideo = page.locator('video[aria-label="Song video"]');
  await songVideo.waitFor({ state: "attached" });
  // Held before Play: a start's lead ahead of the play head, dark, no subtitles.
  await eventually(async () => {
    const at = await songVideo.evaluate((v) => v.currentTime);
    assert.ok(Math.abs(at - 0.03) <= 1 / 30, `held at ${at}`);
  }, 10000);
  assert.equal(await songVideo.evaluate((v) => v.style.opacity), "0");
  assert.equal(await page.getByRole("status", { name: "Subtitles" }).count(), 0);

  await page.evaluate(() => window.__stage.play());
  const subtitles = page.getByRole("status", { name: "Subtitles" });
  await eventually(async () => assert.equal(await subtitles.textContent(), "First <b>line</b>"));
  assert.equal(await subtitles.locator("b").count(), 0, "the text is drawn as text, never as markup");
  await eventually(async () => assert.equal(await songVideo.evaluate((v) => v.style.opacity), "1"));

  const settle = await sampleDrift(page, 4);
  const quality0 = await songVideo.evaluate(framesOf);
  await page.evaluate(() => (window.__frameCost.length = 0));
  const samples = await sampleDrift(page, SECONDS);
  const quality1 = await songVideo.evaluate(framesOf);
  const cost = await page.evaluate(() => window.__frameCost);
  await eventually(async () => assert.equal(await subtitles.textContent(), "And the rest\nover two lines"));
  await shot(page, "stage-song");

  const gaps = samples.map((s) => Math.abs(s.gap));
  figure("settling: largest distance in the first 4 s after Play", ms(Math.max(...settle.map((s) => Math.abs(s.gap)))));
  figure(`distance from the play head over ${SECONDS} s once settled: median`, ms(quantile(gaps, 0.5)));
  figure(`distance from the play head over ${SECONDS} s once settled: 95th percentile`, ms(quantile(gaps, 0.95)));
  figure(`distance from the play head over ${SECONDS} s once settled: largest`, ms(Math.max(...gaps)));
  figure("follower's main-thread time per frame: mean", `${(cost.reduce((a, b) => a + b, 0) / cost.length).toFixed(3)} ms over ${cost.length} frames`);
  figure("follower's main-thread time per frame: 99th percentile", `${quantile(cost, 0.99).toFixed(3)} ms`);
  const shown = quality1.totalVideoFrames - quality0.totalVideoFrames;
  const dropped = quality1.droppedVideoFrames - quality0.droppedVideoFrames;
  figure(`frames over ${SECONDS} s of song: shown, dropped`, `${shown}, ${dropped} (${((100 * dropped) / Math.max(1, shown)).toFixed(2)} %)`);

  assert.ok(quantile(gaps, 0.95) < 0.04, `95 % of frames within 40 ms (was ${ms(quantile(gaps, 0.95))})`);
  assert.ok(quantile(gaps, 0.5) < 0.02, `the median within 20 ms (was ${ms(quantile(gaps, 0.5))})`);

  // The report to the core, every 5 s while the picture moves.
  await eventually(async () => {
    const reports = await page.evaluate(() => window.__stage.reports.filter((r) => r.layer === "song"));
    assert.ok(reports.length >= 1);
    const last = reports.at(-1);
    assert.equal(last.playing, true);
    assert.equal(last.seconds, 5);
    assert.ok(last.readings > 100, `${last.readings} readings`);
    assert.ok(last.driftMs !== null && Math.abs(last.driftMs) < 40, `drift ${last.driftMs} ms`);
    assert.equal(last.width, 320);
  }, 12000);
  await context.close();
});

test("after a seek the picture catches up: a jump forward and a jump back each settle within 40 ms", async () => {
  const { page, context } = await stagePage({ songs: [song("s-1", { video: video("song") })] }, { song: clips.song });
  await page.locator('video[aria-label="Song video"]').waitFor({ state: "attached" });
  await page.evaluate(() => window.__stage.play());
  await sampleDrift(page, 3);
  const results = [];
  // Past a second the picture jumps; under it, it is caught up by speed, at most 10 % faster, so
  // half a second takes five seconds and more.
  for (const [name, by, within] of [
    ["forward by 20 s", 20, 4],
    ["back by 10 s", -10, 4],
    ["forward by 0.5 s", 0.5, 8],
  ]) {
    const at = await page.evaluate((d) => {
      window.__stage.seek(window.__stage.trueSeconds() + d);
      return performance.now();
    }, by);
    const samples = await sampleDrift(page, within + 1);
    const settled = settledAfter(samples, at);
    results.push([name, settled, within]);
    figure(`back within 40 ms after a seek ${name}`, `${settled.toFixed(2)} s`);
    const tail = samples.filter((s) => s.t > at + within * 1000).map((s) => Math.abs(s.gap));
    assert.ok(tail.length > 0 && quantile(tail, 0.95) < 0.04, `${name}: settled ${ms(quantile(tail, 0.95))} away`);
  }
  const reports = await page.evaluate(() => window.__stage.reports);
  figure("seeks and speed changes reported", JSON.stringify(reports.map((r) => [r.seeks, r.rateChanges])));
  for (const [name, settled, within] of results) assert.ok(settled < within, `${name} took ${settled} s`);
  await context.close();
});

test("the idle loop's turns never show a black frame", async () => {
  const init = { songs: [song("s-1", {})], idleVideo: video("idle"), idle: "ready" };
  const { page, context } = await stagePage(init, { idle: clips.idle });
  await page.locator('video[aria-label="Idle video"]').waitFor({ state: "attached" });
  // The first copy is playing, opaque, and has a picture.
  await eventually(async () => {
    const ok = await page.evaluate(() => {
      const v = document.querySelector('video[aria-label="Idle video"]');
      return !v.paused && v.readyState >= 2 && getComputedStyle(v).opacity === "1";
    });
    assert.ok(ok);
  }, 10000);
  const seconds = Math.max(8, SECONDS);
  const result = await page.evaluate(
    (ms) =>
      new Promise((resolve) => {
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 16;
        const g = canvas.getContext("2d", { willReadFrequently: true });
        const copies = [...document.querySelectorAll('[data-testid="stage-video"] video')];
        const out = { frames: 0, darkest: 1, turns: 0, stills: 0, longestStillMs: 0 };
        let front = null;
        let lastTime = -1;
        let stillSince = null;
        const end = performance.now() + ms;
        const loop = () => {
          // The picture shown: the copy on top of the stack, drawn as the screen shows it.
          const top = copies.find((c) => c.style.zIndex === "1");
          const visible = top && Number(getComputedStyle(top).opacity);
          g.fillStyle = "#000";
          g.fillRect(0, 0, 16, 16);
          if (top && visible > 0) {
            g.globalAlpha = visible;
            g.drawImage(top, 0, 0, 16, 16);
            g.globalAlpha = 1;
          }
          const px = g.getImageData(0, 0, 16, 16).data;
          let sum = 0;
          for (let i = 0; i < px.length; i += 4) sum += (px[i] + px[i + 1] + px[i + 2]) / 3;
          const brightness = sum / (px.length / 4) / 255;
          out.frames++;
          out.darkest = Math.min(out.darkest, brightness);
          if (front !== null && top !== front) out.turns++;
          front = top;
          const now = performance.now();
          if (top && top.currentTime === lastTime) {
            stillSince ??= now;
            out.longestStillMs = Math.max(out.longestStillMs, now - stillSince);
          } else {
            if (stillSince !== null && now - stillSince > 50) out.stills++;
            stillSince = null;
          }
          lastTime = top ? top.currentTime : -1;
          if (now < end) window.__ownFrame(loop);
          else resolve(out);
        };
        window.__ownFrame(loop);
      }),
    seconds * 1000,
  );
  const lead = await page.evaluate(() => JSON.parse(localStorage.getItem("teska.stageVideo.leads") || "null"));
  figure(`idle loop over ${seconds} s: frames sampled, turns, darkest frame`, `${result.frames}, ${result.turns}, ${result.darkest.toFixed(3)}`);
  figure("idle loop: pictures that stood still over 50 ms, longest", `${result.stills}, ${result.longestStillMs.toFixed(0)} ms`);
  figure("idle lead learned", lead ? `${lead.idle} s` : "none");
  await shot(page, "stage-idle");
  assert.ok(result.turns >= Math.floor(seconds / 1.5) - 2, `${result.turns} turns`);
  assert.ok(result.darkest > 0.3, `the darkest frame drawn had a brightness of ${result.darkest}`);
  await context.close();
});

test("a video that never loads, thousands of subtitle lines with markup and a huge one: the stage stays responsive", async () => {
  const many = Array.from({ length: 5000 }, (_, i) => ({ startMs: i * 1000, endMs: i * 1000 + 900, text: `<i>line</i> {\\an8}${i}` }));
  // A huge line due from 3 s to the end, drawn above the line of the moment.
  many.splice(3, 0, { startMs: 3000, endMs: 6000000, text: "x".repeat(200000) });
  const init = {
    songs: [song("s-1", { video: video("missing"), subtitles: { asset: "subs-1", file: "clip.srt", importedAt: 0, cues: many.length } })],
    subtitleLines: many,
  };
  const { page, context } = await stagePage(init, {});
  await page.evaluate(() => window.__stage.play());
  const subtitles = page.getByRole("status", { name: "Subtitles" });
  await eventually(async () => assert.match(await subtitles.textContent(), /^<i>line<\/i> \{\\an8\}\d+$/), 10000);
  await page.evaluate(() => (window.__frameCost.length = 0));
  await eventually(async () => assert.match(await subtitles.textContent(), /^x{200000}\n<i>line<\/i> \{\\an8\}\d+$/), 10000);
  await shot(page, "stage-huge-line");
  const cost = await page.evaluate(() => window.__frameCost);
  figure("frame cost with 5,000 subtitle lines and a video that never loads: 99th percentile", `${quantile(cost, 0.99).toFixed(3)} ms`);
  // Still answering: a task queued now runs at once.
  const delay = await page.evaluate(() => new Promise((r) => { const t = performance.now(); setTimeout(() => r(performance.now() - t), 0); }));
  assert.ok(delay < 200, `a task waited ${delay} ms`);
  assert.deepEqual(harness.pageErrors, []);
  await context.close();
});

test("the subtitle editor: lyrics pasted, lines marked while the song plays, saved, and read back on reopening", async () => {
  const { page, context } = await harness.newPage({ fake: true, shell: "stage-shell.js", init: { label: "main", songs: [song("s-1", {})], registered } });
  await page.goto(`${base}/fake.html`);
  await page.locator("[data-entry]").first().hover();
  await page.getByRole("button", { name: "Details for Clip" }).click();
  await page.getByRole("button", { name: "Write subtitles for Clip" }).click();
  let dialog = page.getByRole("dialog", { name: "Subtitles for Clip" });
  await dialog.getByText("No lines yet. Paste the lyrics to start.").waitFor();
  await dialog.getByRole("button", { name: "Paste lyrics…" }).click();
  await dialog.getByRole("textbox", { name: "Lyrics to add, one line each" }).fill("  First line\n\nSecond <b>line</b>\nThird line  ");
  await dialog.getByRole("button", { name: "Add these lines" }).click();
  assert.equal(await dialog.getByRole("textbox", { name: "Text of line 2" }).inputValue(), "Second <b>line</b>");

  // Marked while the song plays: each line starts where the play head was heard when it was marked.
  await dialog.getByRole("group", { name: "Timing" }).getByRole("button", { name: "Play" }).click();
  const marks = [];
  for (const n of [1, 2, 3]) {
    await eventually(async () => assert.ok((await page.evaluate(() => window.__stage.trueSeconds())) >= n * 0.7));
    const before = await page.evaluate(() => window.__stage.trueSeconds());
    await dialog.getByRole("button", { name: `Mark line ${n}` }).click();
    marks.push([before, await page.evaluate(() => window.__stage.trueSeconds())]);
  }
  await eventually(async () => assert.ok((await page.evaluate(() => window.__stage.trueSeconds())) >= 3));
  await dialog.getByRole("button", { name: "End last line" }).click();
  await dialog.getByRole("group", { name: "Timing" }).getByRole("button", { name: "Pause" }).click();
  await eventually(async () => assert.equal(await dialog.getByTestId("subtitle-count").textContent(), "3 lines to save"));
  const typed = async (name) => dialog.getByRole("textbox", { name }).inputValue();
  const shown = [];
  for (const n of [1, 2, 3]) shown.push([await typed(`Start of line ${n}`), await typed(`End of line ${n}`), await typed(`Text of line ${n}`)]);
  await shot(page, "subtitle-editor-marked");
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached" });

  // Reopened: the lines come back from the core as they were saved.
  await page.getByRole("button", { name: "Edit subtitles for Clip" }).click();
  dialog = page.getByRole("dialog", { name: "Subtitles for Clip" });
  await dialog.getByRole("textbox", { name: "Text of line 3" }).waitFor();
  const back = [];
  for (const n of [1, 2, 3]) back.push([await typed(`Start of line ${n}`), await typed(`End of line ${n}`), await typed(`Text of line ${n}`)]);
  assert.deepEqual(back, shown);
  assert.deepEqual(
    back.map((l) => l[2]),
    ["First line", "Second <b>line</b>", "Third line"],
  );
  // Each start lies between the play head just before the press and just after it, less the
  // readings' lateness (at most 25 ms late, one 33 ms tick apart).
  const seconds = (t) => {
    const [m, s] = t.split(":");
    return Number(m) * 60 + Number(s);
  };
  back.forEach((line, i) => {
    const start = seconds(line[0]);
    assert.ok(start >= marks[i][0] - 0.07 && start <= marks[i][1] + 0.01, `line ${i + 1} starts at ${start}, marked between ${marks[i][0]} and ${marks[i][1]}`);
    if (i > 0) assert.equal(seconds(back[i - 1][1]), start, "a mark ends the line before it");
  });
  const saved = await page.evaluate(() => window.__stage.calls.filter((c) => c === "song_save_subtitles").length);
  assert.equal(saved, 1);
  assert.deepEqual(harness.pageErrors, []);
  await context.close();
});

test("subtitles that cannot be read: the editor warns that saving replaces them, and Save stays possible", async () => {
  const subtitles = { asset: "subs-1", file: "clip.srt", importedAt: 0, cues: 12 };
  const warning = "The song's subtitles could not be read, so none are shown here. Saving replaces them with the lines below.";
  for (const [name, init, warned] of [
    ["a read that fails", { subtitlesUnreadable: true }, true],
    ["a read that answers no lines", { subtitleLines: [] }, true],
    ["a read that answers lines", { subtitleLines: [{ startMs: 0, endMs: 1000, text: "Here" }] }, false],
  ]) {
    const { page, context } = await harness.newPage({ fake: true, shell: "stage-shell.js", init: { label: "main", songs: [song("s-1", { subtitles })], ...init, registered } });
    await page.goto(`${base}/fake.html`);
    await page.locator("[data-entry]").first().hover();
    await page.getByRole("button", { name: "Details for Clip" }).click();
    await page.getByRole("button", { name: "Edit subtitles for Clip" }).click();
    const dialog = page.getByRole("dialog", { name: "Subtitles for Clip" });
    await dialog.getByText("Reading…").waitFor({ state: "detached" });
    assert.equal(await dialog.getByRole("alert").filter({ hasText: warning }).count(), warned ? 1 : 0, name);
    if (warned) {
      await dialog.getByRole("button", { name: "Add a line" }).click();
      await dialog.getByRole("textbox", { name: "Start of line 1" }).fill("0:01");
      await dialog.getByRole("textbox", { name: "Text of line 1" }).fill("New words");
      await dialog.getByRole("textbox", { name: "Text of line 1" }).press("Tab");
      await shot(page, "subtitle-editor-unread");
      await dialog.getByRole("button", { name: "Save" }).click();
      await dialog.waitFor({ state: "detached" });
    }
    await context.close();
  }
  assert.deepEqual(harness.pageErrors, []);
});
