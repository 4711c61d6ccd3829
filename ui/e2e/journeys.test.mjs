// Journeys through the built page in Debian's Chromium, the way a musician uses it: by role and
// accessible name. The page is served from ui/dist by Vite's preview server on 127.0.0.1; the
// plain page runs on the detached preview backend, and a small test page puts a scripted fake
// shell in front of the same built files for the states the preview cannot reach.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import os from "node:os";
import { dist, eventually, harness, shot, text } from "./harness.mjs";

const RATE = 48000;
const PERF_SECONDS = Number(process.env.TESKA_PERF_SECONDS || 60);

let base;
const { pageErrors } = harness;
const figure = (name, value) => harness.figure(name, value);
const newPage = (options) => harness.newPage(options);

before(async () => {
  await harness.start();
  base = harness.base;
});

after(() => harness.stop("e2e-report.md", "Front-end figures (headless Chromium on this machine)"));

const fakeCalls = (page) => page.evaluate(() => window.__fake.dispatched());

test("the preview page opens in Backstage on the sample library and loads no shell chunk", async () => {
  const { page, context } = await newPage();
  const requests = [];
  page.on("request", (r) => requests.push(new URL(r.url()).pathname));
  await page.goto(`${base}/`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await eventually(async () => assert.equal(await text(page, "backstage-status"), "2 setlists · 3 songs in Main Set · idle"));
  await page.getByText("Preview mode — no engine is running, so nothing will play").waitFor();
  assert.equal(await page.getByRole("button", { name: "Backstage" }).getAttribute("aria-pressed"), "true");
  assert.match(await text(page, "library-problems"), /1 problem.*Main Set — a line names song song-gone, which is not in this library/);
  // Before any engine answers Play would be disabled; after it, Play is there and Previous is not.
  assert.equal(await page.getByRole("button", { name: "Play" }).isEnabled(), true);
  assert.equal(await page.getByRole("button", { name: "Previous song" }).isEnabled(), false);
  assert.equal(await page.getByRole("button", { name: "Panic" }).isEnabled(), true);
  const status = await page.getByRole("status").textContent();
  // What the preview's start-up says it cannot do, in words, with the bad dot.
  assert.match(status, /Engine.*connected.*Audio.*no engine is running.*MIDI.*no engine is running/);
  assert.deepEqual(
    await page.locator("footer[role=status] [data-good]").evaluateAll((items) => items.map((i) => i.dataset.good)),
    ["true", "false", "false"],
  );
  await shot(page, "backstage-preview");
  assert.ok(requests.includes("/favicon.svg"), "the page asks for its vector icon");
  assert.deepEqual(
    requests.filter((p) => /\/assets\/(core|event|opener)-/.test(p)),
    [],
    "a plain browser page loads none of the shell's script-interface chunks",
  );
  await context.close();
});

test("switching to Show draws the Show view, follows Next and Previous, and shows a refusal on the stage", async () => {
  const { page, context } = await newPage();
  await page.goto(`${base}/`);
  await page.getByRole("button", { name: "Show" }).click();
  const title = page.getByTestId("show-title");
  await eventually(async () => assert.equal(await title.textContent(), "Midnight Drive"));
  assert.equal(await text(page, "banner-line"), "Main Set · Song 1 of 3");
  assert.equal(await text(page, "next-line"), "Open Road");
  await page.getByText("capo 2", { exact: true }).first().waitFor();
  assert.equal(await page.getByRole("button", { name: "Back to Backstage" }).isEnabled(), true);
  // Stage controls are big enough to hit in the dark.
  for (const name of ["Play", "Stop", "Next song", "Panic", "Back to Backstage"]) {
    const box = await page.getByRole("button", { name, exact: true }).boundingBox();
    assert.ok(box.height >= 44, `${name} is ${box.height}px tall`);
  }
  const play = await page.getByRole("button", { name: "Play", exact: true }).boundingBox();
  assert.ok(play.height >= 56 && play.height <= 64, `Play is ${play.height}px tall`);
  await shot(page, "show-preview");

  await page.keyboard.press("ArrowDown");
  await eventually(async () => assert.equal(await title.textContent(), "Open Road"));
  assert.equal(await text(page, "next-line"), "Missing song");
  await page.keyboard.press("ArrowDown");
  await eventually(async () => assert.equal(await title.textContent(), "Missing song"));
  assert.equal(await text(page, "next-line"), "end of set");
  const current = page.locator('li[aria-current="true"]');
  assert.match(await current.textContent(), /Missing songmissing/);
  assert.equal(await page.getByRole("group", { name: "Missing song level" }).count(), 0, "no trim for a missing song");
  // Past the end: refused by the core, never shown.
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowUp");
  await eventually(async () => assert.equal(await title.textContent(), "Open Road"));
  assert.equal(await page.getByTestId("stage-rejection").count(), 0);

  await page.getByRole("button", { name: "Play", exact: true }).click();
  await eventually(async () =>
    assert.equal(await text(page, "stage-rejection"), "Play: no engine is running: start the desktop application"),
  );
  await shot(page, "show-refusal");
  await page.getByRole("button", { name: "Back to Backstage" }).click();
  await eventually(async () =>
    assert.equal(await text(page, "rejection"), "Play was refused: no engine is running: start the desktop application"),
  );
  await page.getByRole("button", { name: "Dismiss" }).click();
  await eventually(async () => assert.equal(await page.getByTestId("rejection").count(), 0));
  await context.close();
});

test("the cached theme is drawn in the first frame, the core's answer wins, and the stage never draws light", async () => {
  const init = { settings: { theme: "color" } };
  const { page, context } = await newPage({ fake: true, init, storage: { "teska.theme": "light" } });
  await page.addInitScript(() => {
    requestAnimationFrame(() => {
      window.__firstFrameTheme = document.documentElement.getAttribute("data-theme");
    });
  });
  await page.goto(`${base}/fake.html`);
  await eventually(async () => assert.equal(await page.evaluate(() => window.__firstFrameTheme), "light"));
  await eventually(async () => assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "color"));
  assert.equal(await page.evaluate(() => localStorage.getItem("teska.theme")), "color");
  await context.close();

  // Light chosen, then Show: drawn dark on stage, light again in Backstage.
  const light = await newPage({ fake: true, init: { settings: { theme: "light" } }, storage: { "teska.theme": "light" } });
  await light.page.goto(`${base}/fake.html`);
  await light.page.getByRole("heading", { name: "TESKA" }).waitFor();
  const themeAttr = () => light.page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  assert.equal(await themeAttr(), "light");
  await light.page.getByRole("button", { name: "Show" }).click();
  await light.page.getByTestId("show-title").waitFor();
  assert.equal(await themeAttr(), null);
  await light.page.getByRole("button", { name: "Back to Backstage" }).click();
  await light.page.getByRole("heading", { name: "TESKA" }).waitFor();
  assert.equal(await themeAttr(), "light");
  await light.context.close();

  // The three appearances, each drawn from its tokens.
  for (const theme of ["dark", "light", "color"]) {
    const t = await newPage({ storage: { "teska.theme": theme } });
    await t.page.goto(`${base}/`);
    await t.page.getByRole("heading", { name: "TESKA" }).waitFor();
    const { body, token } = await t.page.evaluate(() => {
      const probe = document.createElement("div");
      probe.style.color = "var(--background)";
      document.body.append(probe);
      const token = getComputedStyle(probe).color;
      probe.remove();
      return { body: getComputedStyle(document.body).backgroundColor, token };
    });
    assert.equal(body, token, `${theme}: the page is drawn in its --background token`);
    await shot(t.page, `theme-${theme}`);
    await t.context.close();
  }
});

test("every transport control and shortcut dispatches its command, and the view follows the events", async () => {
  const { page, context } = await newPage({ fake: true });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await eventually(async () => assert.equal(await text(page, "backstage-status"), "1 setlist · 3 songs in Friday Set · idle"));
  assert.equal(await page.getByRole("button", { name: "Stop" }).isEnabled(), false, "idle: Stop is off");

  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  await eventually(async () => assert.match(await text(page, "backstage-status"), /· playing$/));
  await page.getByRole("button", { name: "Pause", exact: true }).click();
  await page.getByRole("button", { name: "Play", exact: true }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Stop" }).isEnabled(), true, "paused: Stop is on");
  await page.getByRole("button", { name: "Stop" }).click();
  await eventually(async () => assert.match(await text(page, "backstage-status"), /· idle$/));
  await page.getByRole("button", { name: "Restart song" }).click();
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  await page.getByRole("button", { name: "Next song" }).click();
  await eventually(async () => assert.equal(await page.getByRole("button", { name: "Previous song" }).isEnabled(), true));
  await page.getByRole("button", { name: "Previous song" }).click();
  await page.getByRole("button", { name: "Panic" }).click();
  const click = page.getByRole("button", { name: "Click" });
  await click.click();
  await eventually(async () => assert.equal(await click.getAttribute("aria-pressed"), "false"));
  assert.equal(await click.getAttribute("title"), "Unmute Click");
  await page.getByRole("button", { name: "Guide" }).click();
  await page.getByRole("slider", { name: "Volume", exact: true }).fill("40");
  await page.getByRole("slider", { name: "Click volume" }).fill("25");
  await eventually(async () =>
    assert.deepEqual(await fakeCalls(page), [
      "Play", "Pause", "Stop", "Restart", "NextSong", "PreviousSong", "Panic", "ToggleClick", "ToggleGuide", "SetVolume", "SetTrackVolume",
    ]),
  );
  const levels = await page.evaluate(() =>
    window.__fake.calls.filter((c) => c.command === "engine_dispatch" && /Volume/.test(c.args.command.type)).map((c) => c.args.command),
  );
  assert.deepEqual(levels, [{ type: "SetVolume", level: 0.4 }, { type: "SetTrackVolume", role: "click", level: 0.25 }]);
  await shot(page, "backstage-fake-core");

  // The keys, with the focus on the page itself.
  await page.evaluate(() => {
    window.__fake.calls.length = 0;
    document.activeElement?.blur?.();
  });
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  await page.keyboard.press("Space");
  await page.getByRole("button", { name: "Play", exact: true }).waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("c");
  await page.keyboard.press("r");
  await page.keyboard.press("ArrowRight");
  await eventually(async () => {
    const calls = await page.evaluate(() => window.__fake.calls.map((c) => (c.command === "engine_dispatch" ? c.args.command.type : c)));
    const sent = calls.filter((c) => typeof c === "string" || c.command === "transport_seek");
    assert.deepEqual(sent, [
      "Play", "Pause", "NextSong", "PreviousSong", "ToggleClick",
      { command: "transport_seek", args: { position: 0 } },
      { command: "transport_seek", args: { position: 5 * RATE } },
    ]);
  });

  // Space on a focused button presses only the button.
  await page.evaluate(() => (window.__fake.calls.length = 0));
  await page.getByRole("button", { name: "Guide" }).focus();
  await page.keyboard.press("Space");
  await eventually(async () => assert.deepEqual(await fakeCalls(page), ["ToggleGuide"]));
  // Arrows on a focused fader move the fader only.
  await page.evaluate(() => (window.__fake.calls.length = 0));
  await page.getByRole("slider", { name: "Volume", exact: true }).focus();
  await page.keyboard.press("ArrowRight");
  await eventually(async () => assert.deepEqual(await fakeCalls(page), ["SetVolume"]));
  assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "transport_seek")), []);
  await context.close();
});

test("a held key acts once, a held seek key steps 5 s per repeat, and typed text is never a shortcut", async () => {
  const { page, context } = await newPage({ fake: true });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await eventually(async () => assert.equal(await text(page, "backstage-status"), "1 setlist · 3 songs in Friday Set · idle"));
  await page.evaluate(() => {
    window.__fake.calls.length = 0;
    document.activeElement?.blur?.();
  });
  const seeks = () => page.evaluate(() => window.__fake.calls.filter((c) => c.command === "transport_seek").map((c) => c.args.position));

  // The browser repeats a held key; the later presses carry the repeat flag.
  for (let i = 0; i < 5; i++) await page.keyboard.down("Space");
  await page.keyboard.up("Space");
  await page.getByRole("button", { name: "Pause", exact: true }).waitFor();
  for (let i = 0; i < 5; i++) await page.keyboard.down("c");
  await page.keyboard.up("c");
  // A repeat that comes while a seek is on the wire is dropped, so each one here waits for the
  // last seek to be answered, as the slower repeat of a real keyboard does.
  for (let i = 1; i <= 5; i++) {
    await page.keyboard.down("ArrowRight");
    await eventually(async () => assert.equal((await seeks()).length, i));
  }
  await page.keyboard.up("ArrowRight");
  assert.deepEqual(await seeks(), [5, 10, 15, 20, 25].map((s) => s * RATE));
  await eventually(async () => assert.equal(await text(page, "backstage-status"), "1 setlist · 3 songs in Friday Set · playing"));
  assert.deepEqual(await fakeCalls(page), ["Play", "ToggleClick"]);

  // A field takes every character and arrow as typing.
  await page.evaluate(() => {
    window.__fake.calls.length = 0;
    const field = document.createElement("input");
    field.setAttribute("aria-label", "Scratch");
    document.getElementById("root").append(field);
  });
  const field = page.getByRole("textbox", { name: "Scratch" });
  await field.focus();
  await page.keyboard.type(" rmc");
  for (const key of ["ArrowLeft", "ArrowUp", "ArrowDown", "ArrowRight"]) await page.keyboard.press(key);
  assert.equal(await field.inputValue(), " rmc");
  assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "engine_dispatch" || c.command === "transport_seek")), []);
  await context.close();
});

test("with no song selected R and the seek keys do nothing", async () => {
  const { page, context } = await newPage({ fake: true, init: { snapshot: { song: null, nextSong: null, index: null, position: 0 } } });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await eventually(async () => assert.equal(await page.evaluate(() => window.__fake.count("engine_snapshot") > 0), true));
  await page.evaluate(() => document.activeElement?.blur?.());
  // Whether each press kept its default, read once every listener has had it.
  await page.evaluate(() => {
    window.__defaults = [];
    document.addEventListener("keydown", (e) => setTimeout(() => window.__defaults.push([e.key, e.defaultPrevented])));
  });
  for (const key of ["r", "ArrowRight", "ArrowLeft", "m"]) await page.keyboard.press(key);
  await eventually(async () => assert.equal((await page.evaluate(() => window.__defaults)).length, 4));
  assert.deepEqual(await page.evaluate(() => window.__defaults), [["r", false], ["ArrowRight", false], ["ArrowLeft", false], ["m", false]]);
  assert.deepEqual(await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "engine_dispatch" || c.command === "transport_seek")), []);
  await context.close();
});

test("playing and paused on the stage: the pill, the countdown and the way back follow the events", async () => {
  const { page, context } = await newPage({ fake: true, init: { snapshot: { showMode: true, mode: "show", position: 0 } } });
  await page.goto(`${base}/fake.html`);
  await eventually(async () => assert.equal(await text(page, "show-title"), "First Light"));
  assert.equal(await text(page, "banner-line"), "Friday Set · Song 1 of 3 · 10:20 left");
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await eventually(async () => assert.equal(await text(page, "state-pill"), "playing"));
  assert.equal(await page.getByRole("button", { name: "Back to Backstage" }).isEnabled(), false);
  assert.equal(
    await page.getByRole("button", { name: "Back to Backstage" }).getAttribute("title"),
    "Stop playback before leaving the stage",
  );
  await page.evaluate(() =>
    window.__fake.publish({ type: "PlaybackPositionChanged", songId: "s-1", position: 50 * 48000, duration: 200 * 48000 }),
  );
  await eventually(async () => assert.equal(await text(page, "countdown"), "\u22122:30"));
  assert.equal(await text(page, "position"), "0:50 / 3:20");
  await shot(page, "show-playing");
  await page.getByRole("button", { name: "Pause", exact: true }).click();
  await eventually(async () => assert.equal(await text(page, "state-pill"), "paused"));
  assert.equal(await page.getByRole("button", { name: "Back to Backstage" }).isEnabled(), true);
  await shot(page, "show-paused");
  // A muted click is said three ways, never by colour alone.
  await page.keyboard.press("c");
  const click = page.getByRole("button", { name: "Click" });
  await eventually(async () => assert.equal(await click.getAttribute("aria-pressed"), "false"));
  assert.equal(await click.getAttribute("title"), "Unmute Click");
  assert.match(await click.locator("span").last().evaluate((el) => getComputedStyle(el).textDecorationLine), /line-through/);
  const box = await click.boundingBox();
  assert.ok(box.height >= 44, `the stage's Click toggle is ${box.height}px tall`);
  // M does nothing on stage.
  await page.keyboard.press("m");
  await page.getByRole("button", { name: "Back to Backstage" }).click();
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await context.close();
});

test("a lost interface shows its alert with Reconnect in both views, and Reconnect reloads the audio", async () => {
  const video = { asset: "v-1", file: "first-light.mp4", importedAt: 1, width: 1080, height: 1080, fps: 30, codec: "avc1", advice: [] };
  const { page, context } = await newPage({ fake: true, init: { songVideo: video } });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  // The core names the interface by its id; the page names it as the last list of interfaces did.
  await eventually(async () => assert.ok((await page.evaluate(() => window.__fake.count("outputs_snapshot"))) > 0));
  await page.evaluate(() => window.__fake.publish({ type: "AudioDeviceLost", device: "umc" }));
  const alert = page.getByRole("alert").filter({ hasText: "is no longer available" });
  await alert.waitFor();
  assert.equal(
    await alert.locator("span").first().textContent(),
    "The audio interface UMC204HD is no longer available — another application may have taken it. Nothing will play until it is back.",
  );
  assert.equal(await alert.locator("strong").textContent(), "UMC204HD");
  assert.match(await page.getByRole("status").first().textContent(), /AudioUMC204HD is gone/);
  await shot(page, "backstage-interface-lost");
  await page.evaluate(() => window.__fake.publish({ type: "AudioDeviceChanged", device: "umc" }));
  await eventually(async () => assert.equal(await alert.count(), 0));
  await page.getByRole("button", { name: "Show" }).click();
  // The stage video put over the set, on a machine with no second screen; Escape takes it down.
  await page.getByRole("button", { name: "Video", exact: true }).click();
  await page.getByRole("dialog", { name: "Stage video" }).waitFor();
  await page.keyboard.press("Escape");
  await eventually(async () => assert.equal(await page.getByRole("dialog", { name: "Stage video" }).count(), 0));
  await page.getByRole("button", { name: "Video", exact: true }).click();
  await page.getByRole("dialog", { name: "Stage video" }).waitFor();
  await page.evaluate(() => window.__fake.publish({ type: "AudioDeviceLost", device: "umc" }));
  await page.getByText("The audio interface is gone — nothing will play.").waitFor();
  assert.equal(await page.getByRole("dialog", { name: "Stage video" }).count(), 0, "a lost interface takes the video down");
  const reconnect = page.getByRole("button", { name: "Reconnect" });
  const box = await reconnect.boundingBox();
  assert.ok(box.height >= 56, "the stage's Reconnect is a main control");
  await shot(page, "show-interface-lost");
  await reconnect.click();
  await eventually(async () => assert.equal(await page.getByText("The audio interface is gone — nothing will play.").count(), 0));
  // The alert goes at the press; the command reaches the core a moment later.
  await eventually(async () => assert.ok((await fakeCalls(page)).includes("ReloadAudio")));
  await context.close();
});

test("the stage-video window draws the picture only: no shortcuts, no theme read, no shell", async () => {
  const { page, context } = await newPage({ fake: true });
  await page.goto(`${base}/fake.html#video`);
  await page.getByTestId("stage-video").waitFor();
  assert.equal(await page.title(), "TESKA — Stage video");
  await page.keyboard.press("Space");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("c");
  const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.command));
  assert.deepEqual(calls.filter((c) => c === "engine_dispatch" || c === "transport_seek" || c === "app_settings"), []);
  assert.equal(await page.getByRole("heading", { name: "TESKA" }).count(), 0);
  await context.close();
});

test("inside the shell the web view's own menu is kept for text entry only; a plain browser keeps it", async () => {
  const menuCancelled = (page) =>
    page.evaluate(() => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector("header").dispatchEvent(e);
      const input = document.createElement("input");
      document.body.append(input);
      const f = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      input.dispatchEvent(f);
      input.remove();
      return [e.defaultPrevented, f.defaultPrevented];
    });
  const shell = await newPage({ fake: true });
  await shell.page.goto(`${base}/fake.html`);
  await shell.page.getByRole("heading", { name: "TESKA" }).waitFor();
  assert.deepEqual(await menuCancelled(shell.page), [true, false]);
  await shell.context.close();
  const plain = await newPage();
  await plain.page.goto(`${base}/`);
  await plain.page.getByRole("heading", { name: "TESKA" }).waitFor();
  assert.deepEqual(await menuCancelled(plain.page), [false, false]);
  await plain.context.close();
});

test("the song trim sends one level per gesture", async () => {
  const { page, context } = await newPage({ fake: true, init: { snapshot: { showMode: true, mode: "show" } } });
  await page.goto(`${base}/fake.html`);
  const trim = page.getByRole("slider", { name: "First Light level" });
  await trim.waitFor();
  const levels = () => page.evaluate(() => window.__fake.calls.filter((c) => c.command === "song_set_level").map((c) => c.args));
  const box = await trim.boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width - 4, y);
  await page.mouse.down();
  for (const f of [0.8, 0.6, 0.45, 0.4]) await page.mouse.move(box.x + box.width * f, y);
  assert.deepEqual(await levels(), [], "nothing is written while the fader moves");
  await page.mouse.up();
  await eventually(async () => {
    const sent = await levels();
    assert.equal(sent.length, 1);
    assert.equal(sent[0].id, "s-1");
    assert.ok(Math.abs(sent[0].level - 0.4) < 0.06, `level ${sent[0].level}`);
  });
  await trim.focus();
  await page.keyboard.press("ArrowLeft");
  await eventually(async () => assert.equal((await levels()).length, 2));
  await context.close();
});

test("a refusal shows its line with the reason and Dismiss", async () => {
  const { page, context } = await newPage({ fake: true, init: { refusals: { Play: "audio: no audio interface is connected" } } });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await eventually(async () => assert.equal(await text(page, "rejection"), "Play was refused: audio: no audio interface is connected"));
  await shot(page, "backstage-refusal");
  await page.getByRole("button", { name: "Dismiss" }).click();
  await eventually(async () => assert.equal(await page.getByTestId("rejection").count(), 0));
  await context.close();
});

test("a gap in the sequence makes every store read again; snapshot reads stay one on the wire with a trailing re-read", async () => {
  const { page, context } = await newPage({ fake: true });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  const reads = () =>
    page.evaluate(() =>
      ["engine_snapshot", "library_snapshot", "outputs_snapshot", "controller_mapping", "devices"].map((c) => window.__fake.count(c)),
    );
  await eventually(async () => assert.equal((await reads())[0] > 0, true));
  const before = await reads();
  // A position event asks for no read; after a skipped number, every store reads once.
  await page.evaluate(() => {
    window.__fake.publish({ type: "PlaybackPositionChanged", songId: "s-1", position: 10, duration: 9600000 });
    window.__fake.skip(3);
    window.__fake.publish({ type: "PlaybackPositionChanged", songId: "s-1", position: 20, duration: 9600000 });
  });
  await eventually(async () => assert.deepEqual(await reads(), before.map((n) => n + 1)));

  // Slow reads: many changes while one read is on the wire.
  await page.evaluate(() => {
    const f = window.__fake;
    f.holdSnapshots = true;
    f.mostSnapshotsOnWire = 0;
    f.publish({ type: "SongStarted", songId: "s-1" });
    f.snapshot.context = "playing";
    f.publish({ type: "TrackEnabledChanged", role: "click", enabled: false });
    f.snapshot.tracks = { backing: true, click: false, guide: true };
    f.publish({ type: "PanicTriggered" });
    f.snapshot.context = "idle";
  });
  await eventually(async () => assert.equal(await page.evaluate(() => window.__fake.heldSnapshots.length), 1, "one snapshot read on the wire"));
  await page.evaluate(() => window.__fake.release());
  await eventually(async () => assert.equal(await page.evaluate(() => window.__fake.heldSnapshots.length), 1), 2000);
  await page.evaluate(() => {
    window.__fake.holdSnapshots = false;
    window.__fake.release();
  });
  // The trailing read brought the state the core ended in, not the one the first read saw.
  await eventually(async () => assert.equal(await page.getByRole("button", { name: "Click" }).getAttribute("aria-pressed"), "false"));
  await eventually(async () => assert.match(await text(page, "backstage-status"), /· idle$/));
  assert.equal(await page.evaluate(() => window.__fake.mostSnapshotsOnWire), 1);
  await context.close();
});

test("a failed subscription shows its text instead of a blank window and is tried again", async () => {
  const { page, context } = await newPage({ fake: true, init: { listenFailures: 1, listenFailureText: "the event channel is not ready" } });
  await page.goto(`${base}/fake.html`);
  await page.getByText("The window cannot follow the engine: the event channel is not ready").waitFor();
  await shot(page, "subscription-failed");
  await page.getByRole("heading", { name: "TESKA" }).waitFor({ timeout: 10000 });
  assert.equal(await page.getByText("The window cannot follow the engine").count(), 0);
  await context.close();
});

test("the forward seek key steps on, not to the top, while the song's length is still 0", async () => {
  const { page, context } = await newPage({ fake: true, init: { snapshot: { position: 96000, duration: 0 } } });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await eventually(async () => assert.equal(await page.evaluate(() => window.__fake.count("engine_snapshot") > 0), true));
  await page.evaluate(() => document.activeElement?.blur?.());
  await page.keyboard.press("ArrowRight");
  await eventually(async () => {
    const seeks = await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "transport_seek").map((c) => c.args.position));
    assert.deepEqual(seeks, [96000 + 5 * RATE]);
  });
  await context.close();
});

test("outside text is shown as text, never as markup; unknown or malformed events change nothing", async () => {
  const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const init = {
    refusals: { Play: markup },
    library: { problems: [{ where: "<i>Set</i>", message: markup }] },
  };
  const { page, context } = await newPage({ fake: true, init });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await page.evaluate(() => {
    const f = window.__fake;
    f.publish({ type: "NoSuchEvent", payload: 1 });
    f.publish({ type: "CommandRejected" });
    f.publish({ type: "PlaybackPositionChanged" });
    f.deliver("engine://event", null);
    f.deliver("engine://event", { sequence: "x", event: 42 });
    f.deliver("engine://event", { event: { type: "AudioDeviceLost" } });
  });
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await eventually(async () => assert.equal(await text(page, "rejection"), `Play was refused: ${markup}`));
  assert.match(await text(page, "library-problems"), /<i>Set<\/i> — <img src=x/);
  assert.equal(await page.locator("#root img:not([src='/favicon.svg']), #root b, #root i").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await shot(page, "outside-text");
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test("the fake shell answers only what the program serves, and refuses every other name as the program does", async () => {
  assert.ok(harness.registered.includes("devices") && harness.registered.includes("setlist_rename"));
  assert.ok(!harness.registered.includes("engine_snapshots"));
  // The program's own list without devices: a program that does not serve it yet.
  const { page, context } = await newPage({ fake: true, init: { registered: harness.registered.filter((n) => n !== "devices") } });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  const answers = await page.evaluate(async () => {
    const s = window.__TESKA_SHELL__;
    const settled = (p) => p.then((v) => ["answered", v], (e) => ["refused", e]);
    return [await settled(s.invoke("devices", {})), await settled(s.invoke("engine_snapshots", {})), await settled(s.invoke("setlist_rename", { setlist: "sl-1", name: "x" }))];
  });
  assert.deepEqual(answers, [
    ["refused", "Command devices not found"],
    ["refused", "Command engine_snapshots not found"],
    ["answered", null],
  ]);
  await context.close();
});

test("a malformed answer to each read in turn takes down at most its region, and Panic still stops playback", async () => {
  // What a faulty core might answer to each read the page makes of it.
  const bad = {
    engine_snapshot: [null, {}, { context: 5, index: "two", tracks: null }],
    library_snapshot: [{}, [], { setlists: "many", songs: 3 }],
    outputs_snapshot: [null, { pa: 1, devices: "none" }],
    app_settings: [{}, { theme: 42, keybindings: ["Space"] }],
    devices: [{}, [{ id: 3, name: null, signals: "none" }]],
    bluetooth_scan_state: [null],
    controller_mapping: [{}, [{ trigger: "C4", command: null }]],
    controller_learn_state: [null],
    controller_confirm_panic: ["yes"],
    video_output_snapshot: [{}, { open: "yes", displays: 2 }],
    app_info: [{}, { version: { major: 1 }, shellVersion: 2 }],
  };
  // The settings page that draws each read, opened in Backstage: it stays drawn, the dialog around it too.
  const drawnOn = {
    outputs_snapshot: "Outputs",
    app_settings: "Appearance",
    devices: "Bluetooth devices",
    bluetooth_scan_state: "Bluetooth devices",
    controller_mapping: "Controllers",
    controller_learn_state: "Controllers",
    controller_confirm_panic: "Controllers",
    app_info: "About",
  };
  const settingsPageDrawn = async (page, title) => {
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await page.getByRole("tab", { name: title }).click();
    await eventually(async () => {
      assert.equal(await page.getByRole("dialog", { name: "Settings" }).count(), 1, "the settings dialog is drawn");
      assert.equal(await page.getByRole("tabpanel").getByRole("heading", { name: title, exact: true }).count(), 1, `the ${title} page is drawn`);
      assert.equal(await page.getByTestId("region-fault").count(), 0, "no region was taken down");
    });
    await page.getByRole("button", { name: "Close settings" }).click();
    await eventually(async () => assert.equal(await page.getByRole("dialog", { name: "Settings" }).count(), 0));
  };
  const says = {
    engine_snapshot: "The answer to engine_snapshot cannot be read",
    library_snapshot: "The answer to library_snapshot cannot be read",
  };
  const controlsDrawn = async (page, stage) => {
    assert.equal(await page.getByRole("group", { name: "Transport" }).count(), 1, "the transport controls are drawn");
    assert.equal(await page.getByRole("button", { name: "Panic" }).isEnabled(), true, "Panic is drawn and enabled");
    if (stage) assert.equal(await page.getByRole("button", { name: "Back to Backstage" }).count(), 1, "the way back is drawn");
    else assert.equal(await page.getByRole("group", { name: "Mode" }).count(), 1, "the mode switch is drawn");
  };
  const panicStops = async (page) => {
    await page.getByRole("button", { name: "Panic" }).click();
    await eventually(async () => assert.equal(await page.evaluate(() => window.__fake.snapshot.context), "idle"));
    assert.ok((await fakeCalls(page)).includes("Panic"));
  };
  const played = { snapshot: { context: "playing" } };
  for (const [read, answers] of Object.entries(bad)) {
    for (const [i, answer] of answers.entries()) {
      // Backstage and the stage in turn.
      for (const stage of [i % 2 === 1]) {
        const label = `${read} answered ${JSON.stringify(answer)}${stage ? " on the stage" : ""}`;
        // The first read answered badly: the window draws what it can, never nothing.
        const init = { snapshot: { ...played.snapshot, ...(stage ? { showMode: true, mode: "show" } : {}) }, malformed: { [read]: answer } };
        const { page, context } = await newPage({ fake: true, init });
        await page.goto(`${base}/fake.html`);
        await eventually(() => controlsDrawn(page, stage && read !== "engine_snapshot"), 8000).catch((e) => {
          throw new Error(`${label}: ${e.message}`);
        });
        if (says[read]) await page.getByText(says[read]).first().waitFor();
        if (read === "library_snapshot" && stage) await shot(page, "malformed-library-on-stage");
        if (read === "engine_snapshot" && answer === null && !stage) await shot(page, "malformed-engine-snapshot");
        if (!stage && Object.hasOwn(drawnOn, read)) {
          await settingsPageDrawn(page, drawnOn[read]).catch((e) => {
            throw new Error(`${label}: ${e.message}`);
          });
          assert.ok((await page.evaluate((r) => window.__fake.count(r), read)) > 0, `${label}: the page read it`);
        }
        await panicStops(page);

        // Later in the night: a good start, then the same bad answer to every store's re-read.
        await page.evaluate(() => {
          const f = window.__fake;
          f.snapshot.context = "playing";
          f.calls.length = 0;
          f.saved = f.malformed;
          f.malformed = {};
          f.skip(1);
          f.publish({ type: "ProjectChanged" });
        });
        await eventually(() => controlsDrawn(page, stage), 8000);
        await page.evaluate(() => {
          const f = window.__fake;
          f.malformed = f.saved;
          f.skip(1);
          f.publish({ type: "ProjectChanged" });
        });
        await eventually(async () => assert.ok((await page.evaluate(() => window.__fake.calls.length)) > 1));
        await controlsDrawn(page, stage);
        await panicStops(page);
        await context.close();
      }
    }
  }
  assert.deepEqual(pageErrors, []);
});

test("a single dropout is one dropout", async () => {
  const { page, context } = await newPage({ fake: true, init: { snapshot: { underruns: 1 } } });
  await page.goto(`${base}/fake.html`);
  await eventually(async () => assert.match(await page.getByRole("status").last().textContent(), /AudioPulseAudio · UMC204HD · 1 dropout(?!s)/));
  await context.close();
});

test("performance: position events at 30 a second redraw only what shows the position", async () => {
  const { page, context } = await newPage({ fake: true, init: { snapshot: { showMode: true, mode: "show", context: "playing" } } });
  await page.goto(`${base}/fake.html`);
  await eventually(async () => assert.equal(await text(page, "show-title"), "First Light"));
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskSeconds = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;

  // The page at rest, for the same kind of span, to take out of the figure.
  const restSeconds = Math.min(10, PERF_SECONDS);
  const rest0 = await taskSeconds();
  await page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), restSeconds * 1000);
  const rest = ((await taskSeconds()) - rest0) / restSeconds;

  await page.evaluate(() => {
    window.__mutated = new Set();
    new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        window.__mutated.add(el?.closest("[data-testid]")?.getAttribute("data-testid") ?? el?.tagName ?? "?");
      }
    }).observe(document.getElementById("root"), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const t0 = await taskSeconds();
  const events = await page.evaluate(
    (seconds) =>
      new Promise((resolve) => {
        const f = window.__fake;
        let n = 0;
        const total = seconds * 30;
        const timer = setInterval(() => {
          n++;
          f.publish({ type: "PlaybackPositionChanged", songId: "s-1", position: n * 1600, duration: 200 * 48000 });
          if (n >= total) {
            clearInterval(timer);
            resolve(n);
          }
        }, 1000 / 30);
      }),
    PERF_SECONDS,
  );
  const busy = (await taskSeconds()) - t0;
  figure("machine load average during the measurement (1 min)", `${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  const perEventMs = (busy * 1000) / events;
  const netMs = Math.max(0, (busy - rest * PERF_SECONDS) * 1000) / events;
  figure(`main-thread time per position event (${events} events over ${PERF_SECONDS} s, 30/s)`, `${perEventMs.toFixed(3)} ms (${netMs.toFixed(3)} ms above the page at rest)`);
  const mutated = [...(await page.evaluate(() => [...window.__mutated]))].sort();
  assert.deepEqual(mutated, ["countdown", "position", "progress-fill"], "only the position's own elements change");
  assert.equal(await page.evaluate(() => window.__fake.count("engine_snapshot")), 1, "a position event costs no snapshot read");
  await context.close();
});

test("performance: bundle size and time to first frame of the preview page", async () => {
  let raw = 0;
  let gz = 0;
  for (const f of fs.readdirSync(path.join(dist, "assets"))) {
    if (!/\.(js|css)$/.test(f)) continue;
    const bytes = fs.readFileSync(path.join(dist, "assets", f));
    raw += bytes.length;
    gz += zlib.gzipSync(bytes, { level: 9 }).length;
  }
  figure("built scripts and style sheet", `${(raw / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzip`);
  const paints = [];
  for (let i = 0; i < 5; i++) {
    const { page, context } = await newPage();
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.querySelector("h1")) return;
        window.__drawnAt = performance.now();
        observer.disconnect();
      }).observe(document, { subtree: true, childList: true });
    });
    await page.goto(`${base}/`);
    await page.getByRole("heading", { name: "TESKA" }).waitFor();
    const [fp, fcp] = await page.evaluate(() =>
      ["first-paint", "first-contentful-paint"].map((n) => performance.getEntriesByName(n)[0]?.startTime ?? NaN),
    );
    const ready = await page.evaluate(() => window.__drawnAt);
    paints.push([fcp, ready, fp]);
    await context.close();
  }
  const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  figure("time to first frame of the preview page (first paint, median of 5 loads)", `${median(paints.map((p) => p[2])).toFixed(0)} ms`);
  figure("time to first contentful paint of the preview page (median of 5 loads)", `${median(paints.map((p) => p[0])).toFixed(0)} ms`);
  figure("time until Backstage is drawn (median of 5 loads)", `${median(paints.map((p) => p[1])).toFixed(0)} ms`);
});
