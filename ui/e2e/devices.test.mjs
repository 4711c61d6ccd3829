// Journeys through the Bluetooth pieces in Debian's headless Chromium, by role and accessible
// name, each with a screenshot kept in ui/test-results: the devices page, the signal editor, a
// song's cues and moving them between devices run on the built preview page with its stand-in
// radio (?bluetooth=stand-in); learning switches, names from outside and the measurements run on
// the scripted fake shell, whose answers are fresh JSON at every read, as the core's are.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import os from "node:os";
import { eventually, harness, shot } from "./harness.mjs";

let base;

before(async () => {
  await harness.start();
  base = harness.base;
});

after(() => harness.stop("devices-report.md", "Bluetooth figures (headless Chromium on this machine)"));

async function standIn() {
  const opened = await harness.newPage();
  await opened.page.goto(`${base}/?bluetooth=stand-in`);
  await opened.page.getByRole("heading", { name: "TESKA" }).waitFor();
  return opened;
}

async function fakeShell(init) {
  const opened = await harness.newPage({ fake: true, init });
  await opened.page.goto(`${base}/fake.html`);
  await opened.page.getByRole("heading", { name: "TESKA" }).waitFor();
  return opened;
}

async function openSettings(page, tab) {
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("tab", { name: tab }).click();
  return page.getByRole("dialog", { name: "Settings" });
}

const heard = (page, name) => page.getByRole("list", { name: "Heard nearby" }).getByRole("listitem").filter({ hasText: name });
const card = (page, name) => page.getByRole("region", { name, exact: true });
const rowsOf = (page, device) =>
  page.getByRole("list", { name: `Signals of ${device}` }).getByRole("listitem").evaluateAll((items) => items.map((li) => li.textContent));

/** Scans, saves the named device and waits for its link. */
async function saveDevice(page, name) {
  if (!(await page.getByRole("list", { name: "Heard nearby" }).isVisible())) {
    await page.getByRole("button", { name: "Scan" }).click();
  }
  await heard(page, name).getByRole("button", { name: "Connect" }).click();
  await card(page, name).getByText("Connected", { exact: true }).waitFor();
  return card(page, name);
}

/** Writes a signal through the card's editor and saves it. */
async function addSignal(device, { name, hex, target }) {
  await device.getByRole("button", { name: "Add signal" }).click();
  const editor = device.getByRole("form", { name: "Add signal" });
  await editor.getByRole("textbox", { name: "Name" }).fill(name);
  await editor.getByRole("textbox", { name: "Bytes (hex)" }).fill(hex);
  if (target) await editor.getByRole("combobox", { name: "Send to" }).selectOption({ label: target });
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached" });
}

test("a scan finds the devices; one is saved and given signals in hex, counted, tested, reordered and deleted", async () => {
  const { page, context } = await standIn();
  const dialog = await openSettings(page, "Bluetooth devices");
  const section = dialog.getByRole("region", { name: "Bluetooth devices" });
  await section.getByText("none", { exact: true }).waitFor();
  await section.getByText("Switch the device on, disconnect it from its phone app, and press Scan.").waitFor();

  await page.getByRole("button", { name: "Scan" }).click();
  assert.equal(await page.getByRole("button", { name: "Scanning…" }).isDisabled(), true);
  await section.getByText("Listening for about ten seconds…").waitFor();
  await shot(page, "devices-scanning");
  await heard(page, "LIGHTBAR-2").waitFor();
  assert.deepEqual(await page.getByRole("list", { name: "Heard nearby" }).getByRole("listitem").allTextContents(), [
    "MASK-5EBD14Connect",
    "FOG-7A21Connect",
    "LIGHTBAR-2Connect",
  ]);
  assert.equal(await heard(page, "MASK-5EBD14").getByRole("img").getAttribute("aria-label"), "strong signal (-58 dBm)");
  await page.getByRole("button", { name: "Show 2 unnamed" }).click();
  assert.equal(await heard(page, "Unnamed").count(), 2);
  await page.getByRole("button", { name: "Hide unnamed devices" }).click();

  const mask = await saveDevice(page, "MASK-5EBD14");
  await section.getByText("1 of 1 connected").waitFor();
  await heard(page, "MASK-5EBD14").getByText("Saved").waitFor();
  await mask.getByText("No signals yet.").waitFor();
  assert.equal(await mask.getByRole("button", { name: "Next", exact: true }).isDisabled(), true);

  // The first signal, written in hex, with the count line and the hints as it is typed.
  await mask.getByRole("button", { name: "Add signal" }).click();
  const editor = mask.getByRole("form", { name: "Add signal" });
  assert.equal(await editor.getByRole("textbox", { name: "Name" }).evaluate((el) => el === document.activeElement), true);
  await editor.getByText("Still needs a name, its bytes.").waitFor();
  assert.equal(await editor.getByRole("combobox", { name: "Send to" }).inputValue(), "0000fa02-0000-1000-8000-00805f9b34fb");
  const bytes = editor.getByRole("textbox", { name: "Bytes (hex)" });
  await bytes.fill("0x01, 0X02:ff");
  await editor.getByText("3 bytes ✓").waitFor();
  await bytes.fill("01 2");
  await editor.getByText("Not valid hex yet — Save will say where.").waitFor();
  await editor.getByRole("textbox", { name: "Name" }).fill("Chorus look");
  await editor.getByRole("button", { name: "Save" }).click();
  assert.equal(await editor.getByRole("alert").textContent(), "the hex has an odd number of digits (3); every byte needs two");
  await bytes.fill("01 a0 ff 3c");
  await editor.getByText("4 bytes ✓").waitFor();
  assert.equal(await editor.getByRole("alert").count(), 1, "the refusal stays until the next press");
  await editor.getByRole("button", { name: "Test" }).click();
  await editor.getByText("Test: sent").waitFor();
  await shot(page, "devices-signal-editor");
  await editor.getByRole("button", { name: "Save" }).click();
  await editor.waitFor({ state: "detached" });

  // The second, confirmed by a reply on the characteristic that replies.
  await mask.getByRole("button", { name: "Add signal" }).click();
  const second = mask.getByRole("form", { name: "Add signal" });
  await second.getByRole("textbox", { name: "Name" }).fill("Verse");
  await second.getByRole("textbox", { name: "Bytes (hex)" }).fill("02 00");
  await second.getByText("Advanced").click();
  await second.getByRole("textbox", { name: "Reply that means it worked (hex prefix, optional)" }).fill("c0");
  assert.equal(await second.getByRole("combobox", { name: "…on" }).inputValue(), "0000fa03-0000-1000-8000-00805f9b34fb");
  await second.getByRole("textbox", { name: "Name" }).press("Enter");
  await second.waitFor({ state: "detached" });
  await eventually(async () => assert.deepEqual(await rowsOf(page, "MASK-5EBD14"), ["1Chorus look4 B", "2Verse2 B"]));

  await mask.getByRole("button", { name: "Send Verse" }).click();
  await eventually(async () => assert.deepEqual(await rowsOf(page, "MASK-5EBD14"), ["1Chorus look4 B", "2Verse2 B · acknowledged"]));
  await mask.getByRole("button", { name: "Move Verse up" }).click();
  await eventually(async () => assert.deepEqual(await rowsOf(page, "MASK-5EBD14"), ["1Verse2 B · acknowledged", "2Chorus look4 B"]));
  assert.equal(await mask.getByRole("button", { name: "Move Verse up" }).isDisabled(), true);
  await mask.getByRole("button", { name: "Next", exact: true }).click();
  await eventually(async () => assert.equal((await rowsOf(page, "MASK-5EBD14"))[0], "1Verse· last sent2 B · acknowledged"));

  // Editing keeps the signal: its bytes come back into the editor.
  await mask.getByRole("button", { name: "Edit Chorus look" }).click();
  const editing = mask.getByRole("form", { name: "Edit Chorus look" });
  await eventually(async () => assert.equal(await editing.getByRole("textbox", { name: "Bytes (hex)" }).inputValue(), "01 a0 ff 3c"));
  await editing.getByRole("button", { name: "Cancel" }).click();

  await mask.getByRole("button", { name: "Delete Chorus look" }).click();
  await mask.getByRole("button", { name: "Delete", exact: true }).click();
  await eventually(async () => assert.deepEqual(await rowsOf(page, "MASK-5EBD14"), ["1Verse· last sent2 B · acknowledged"]));
  await shot(page, "devices-page");

  // A device that cannot be reached: the sends fail, counted on one line in Backstage and on the stage.
  await mask.getByRole("button", { name: "Disconnect" }).click();
  await mask.getByText("Not connected").waitFor();
  await mask.getByRole("button", { name: "Send Verse" }).click();
  await mask.getByRole("button", { name: "Send Verse" }).click();
  await eventually(async () => assert.equal((await rowsOf(page, "MASK-5EBD14"))[0], "1Verse· last sent2 B · MASK-5EBD14 is not connected"));
  await page.getByRole("button", { name: "Close settings" }).click();
  const notice = page.getByRole("alert").filter({ hasText: "Bluetooth: " });
  assert.equal(await notice.locator("span").textContent(), "Bluetooth: MASK-5EBD14 is not connected (×2)");
  assert.equal(await page.getByRole("status").filter({ hasText: "Engine" }).getByText("MASK-5EBD14 · not connected").count(), 1);
  await page.getByRole("group", { name: "Mode" }).getByRole("button", { name: /Show/ }).click();
  await page.getByText("Bluetooth: MASK-5EBD14 is not connected (×2)").waitFor();
  await shot(page, "devices-failure-on-stage");
  await page.getByRole("button", { name: "Back to Backstage" }).click();
  await notice.getByRole("button", { name: "Dismiss" }).click();
  await notice.waitFor({ state: "detached" });
  await context.close();
});

test("cues on a song: added by time and at the play head, typed times, a test, and a removed device's cues moved", async () => {
  const { page, context } = await standIn();
  await openSettings(page, "Bluetooth devices");
  const mask = await saveDevice(page, "MASK-5EBD14");
  await addSignal(mask, { name: "Glow", hex: "01" });
  await page.getByRole("button", { name: "Close settings" }).click();

  await page.locator("[data-entry]").first().hover();
  await page.getByRole("button", { name: "Details for Midnight Drive" }).click();
  const cues = page.getByRole("region", { name: "Bluetooth interactions" });
  await cues.getByText("None yet. Add one, or play the song, pause on the beat and add it at the play head.").waitFor();
  const times = () => cues.getByRole("textbox", { name: "Cue time" }).evaluateAll((boxes) => boxes.map((b) => b.value));
  await cues.getByRole("button", { name: "Add Bluetooth interaction" }).click();
  await eventually(async () => assert.deepEqual(await times(), ["0:00.0"]));
  await cues.getByRole("button", { name: "Add Bluetooth interaction" }).click();
  await eventually(async () => assert.deepEqual(await times(), ["0:00.0", "0:05.0"]));
  await cues.getByRole("button", { name: "Add at play head" }).click();
  await eventually(async () => assert.deepEqual(await times(), ["0:00.0", "0:00.0", "0:05.0"]));

  const last = cues.getByRole("textbox", { name: "Cue time" }).nth(2);
  await last.fill("1:75");
  await last.press("Enter");
  assert.equal(await cues.getByRole("alert").textContent(), '"1:75" isn\'t a time — write it as 0:42.5');
  assert.equal(await last.inputValue(), "0:05.0");
  await last.fill(" 75 ");
  await last.press("Enter");
  await eventually(async () => assert.deepEqual(await times(), ["0:00.0", "0:00.0", "1:15.0"]));
  await last.fill("9:99");
  await last.press("Tab");
  await cues.getByRole("alert").getByText('"9:99" isn\'t a time — write it as 0:42.5').waitFor();
  await last.fill("4:00");
  await last.press("Tab");
  await cues.getByRole("alert").getByText("that time is past the end of the song").waitFor();

  await cues.getByRole("button", { name: "Test this cue" }).first().click();
  await eventually(async () => assert.equal(await page.evaluate(() => document.body.textContent.includes("Bluetooth: ")), false));
  await shot(page, "devices-song-cues");

  // The mask goes; its cues stay on the song, and move over to the fog machine signal by signal.
  await openSettings(page, "Bluetooth devices");
  await mask.getByRole("button", { name: "Remove MASK-5EBD14" }).click();
  await mask.getByRole("button", { name: "Remove it, its 1 signal and the cues in 1 song" }).click();
  const removed = page.getByRole("region", { name: "Cues for removed devices" });
  await removed.getByText("3 cues in 1 song still point to it").waitFor();
  const fog = await saveDevice(page, "FOG-7A21");
  await fog.getByRole("button", { name: "Add signal" }).click();
  await fog.getByRole("form", { name: "Add signal" }).getByText("Still needs a name, its bytes, where to send it.").waitFor();
  await fog.getByRole("button", { name: "Cancel" }).click();
  await addSignal(fog, { name: "Puff", hex: "0a", target: "ff01 — write without reply" });
  await removed.getByRole("button", { name: "Move all cues to…" }).click();
  const picker = removed.getByRole("group", { name: "Move cues" });
  assert.equal(await picker.getByRole("button", { name: "Pick a signal for each" }).isDisabled(), true);
  await picker.getByRole("combobox", { name: "New signal for the signal at 0:00.0 in Midnight Drive" }).selectOption({ label: "Puff" });
  await shot(page, "devices-move-cues");
  await picker.getByRole("button", { name: "Move 3 cues" }).click();
  await removed.getByText("Moved 3 cues to FOG-7A21.").waitFor();
  assert.equal(await removed.getByText("still point to it").count(), 0);
  await page.getByRole("button", { name: "Close settings" }).click();
  const devicesShown = await cues.getByRole("combobox", { name: "Device" }).evaluateAll((lists) => lists.map((l) => l.selectedOptions[0].textContent));
  assert.deepEqual(devicesShown, ["FOG-7A21", "FOG-7A21", "FOG-7A21"]);
  await context.close();
});

const MASK = {
  id: "d-mask",
  name: "MASK-5EBD14",
  link: "connected",
  error: null,
  lastSent: null,
  signals: [
    { id: "s-glow", name: "Glow", byteCount: 3, characteristic: "0000fa02-0000-1000-8000-00805f9b34fb", write: "withoutResponse", expect: null, leadMs: null, measuredLeadMs: null },
  ],
  characteristics: [],
};

test("a device's Next bound to a footswitch on the Controllers page, and a signal's from the devices page", async () => {
  const { page, context } = await fakeShell({ devices: [MASK] });
  const dialog = await openSettings(page, "Controllers");
  await dialog.getByRole("combobox", { name: "Command to learn" }).selectOption({ label: "Next signal — MASK-5EBD14" });
  await dialog.getByText("Listening for a switch to run Next signal — MASK-5EBD14…").waitFor();
  await page.evaluate(() => window.__fake.pressSwitch({ kind: "controlChange", channel: 0, controller: 20 }));
  await dialog.getByText("Bound CC 20 on channel 1 to Next signal — MASK-5EBD14.").waitFor();
  await dialog.getByRole("button", { name: "OK" }).click();
  await dialog.getByRole("list", { name: "Learned switches" }).getByText("Next signal — MASK-5EBD14").waitFor();
  await shot(page, "devices-controllers-next");

  await dialog.getByRole("tab", { name: "Bluetooth devices" }).click();
  const mask = card(page, "MASK-5EBD14");
  await mask.getByText("CC 20 on channel 1").waitFor();
  const learn = mask.getByRole("button", { name: "Learn a switch for Glow" });
  await learn.click();
  await mask.getByText("Press the switch that should run Glow — MASK-5EBD14…").waitFor();
  assert.equal(await learn.getAttribute("aria-pressed"), "true");
  await page.evaluate(() => window.__fake.pressSwitch({ kind: "controlChange", channel: 0, controller: 21 }));
  await mask.getByText("Bound CC 21 on channel 1 to Glow — MASK-5EBD14.").waitFor();
  await mask.getByRole("button", { name: "OK" }).click();
  await eventually(async () => assert.deepEqual(await rowsOf(page, "MASK-5EBD14"), ["1Glow3 B · CC 21 on channel 1"]));
  await shot(page, "devices-learned");
  await context.close();
});

test("names from the air draw as text only, without control characters and cut to a line", async () => {
  const strange = `<b>שיר</b>\u0007\u001b\u202e MASK ${"x".repeat(300)}`;
  const { page, context } = await fakeShell({
    devices: [{ ...MASK, name: strange }],
    scan: { scanning: false, heard: [{ peripheral: "AA:01", name: `\u0000${strange}`, rssi: 127, deviceId: null }], error: null },
  });
  await openSettings(page, "Bluetooth devices");
  const layout = await page.evaluate(() => {
    const region = document.querySelector("[role=tabpanel]");
    const names = [...region.querySelectorAll("section[aria-label]")].map((s) => s.getAttribute("aria-label"));
    return {
      bold: region.querySelectorAll("b").length,
      controls: /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/.test(region.textContent),
      inOrder: region.textContent.includes(" MASK x"),
      longest: Math.max(...names.map((n) => [...n].length)),
      wider: region.scrollWidth > region.clientWidth,
    };
  });
  assert.deepEqual(layout, { bold: 0, controls: false, inOrder: true, longest: 40, wider: false });
  await shot(page, "devices-strange-names");
  await context.close();
});

/**
 * The measurements on a device of `signals` signals and a song of `cues` cues over them: drawing
 * the devices page, drawing the song's cues, and one `DeviceSignalSent` with both on screen.
 * Everything waited for is waited for inside the page, so the main-thread time is the page's, the
 * stand-in core's (reported apart) and the browser's own.
 */
async function measure(signals, cues) {
  const device = {
    ...MASK,
    signals: Array.from({ length: signals }, (_, i) => ({ ...MASK.signals[0], id: `s-${i}`, name: `Look ${String(i).padStart(3, "0")}` })),
  };
  const init = { devices: [device], songCues: { cues, device: device.id, signals: device.signals.map((s) => s.id) } };
  const { page, context } = await fakeShell(init);
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskMs = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const answerMs = () => page.evaluate(() => window.__fake.answerMs);
  await page.evaluate(() => {
    /** Presses the element, then resolves with the time until `count` elements match and a frame has been drawn. */
    window.__pressAndDraw = (press, selector, count) =>
      new Promise((resolve) => {
        const start = performance.now();
        document.querySelector(press).click();
        const look = () => {
          if (document.querySelectorAll(selector).length >= count) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
          else requestAnimationFrame(look);
        };
        look();
      });
  });
  const result = {};

  // The song's cues: the details opened, every row drawn.
  await page.locator("[data-entry]").first().hover();
  let t = await taskMs();
  let a = await answerMs();
  result.cuesWall = await page.evaluate((n) => window.__pressAndDraw("[aria-label='Details for First Light']", "input[aria-label='Cue time']", n), cues);
  result.cues = (await taskMs()) - t;
  result.cuesCore = (await answerMs()) - a;

  // The devices page: the dialog opened on it, every signal's row drawn.
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("tab", { name: "Outputs" }).waitFor();
  t = await taskMs();
  a = await answerMs();
  result.pageWall = await page.evaluate((n) => window.__pressAndDraw("#settings-tab-bluetooth-devices", "[aria-label='Signals of MASK-5EBD14'] li", n), signals);
  result.page = (await taskMs()) - t;
  result.pageCore = (await answerMs()) - a;
  result.elements = await page.evaluate(() => document.getElementsByTagName("*").length);

  // One signal's outcome, with the page and the song's cues on screen: the store's record and
  // the re-read of the devices and the scan that every such event starts.
  await page.evaluate(() => {
    window.__touched = new Set();
    new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        const row = el?.closest("li");
        if (row) window.__touched.add(row.textContent.slice(0, 20));
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const EVENTS = 20;
  t = await taskMs();
  a = await answerMs();
  await page.evaluate(async (events) => {
    for (let i = 0; i < events; i++) {
      const reads = window.__fake.count("devices") + 1;
      window.__fake.publish({ type: "DeviceSignalSent", deviceId: "d-mask", signalId: "s-0", acknowledged: true });
      await new Promise((resolve) => {
        const look = () => (window.__fake.count("devices") >= reads ? requestAnimationFrame(() => setTimeout(resolve, 0)) : requestAnimationFrame(look));
        look();
      });
      await new Promise((r) => setTimeout(r, 50));
    }
  }, EVENTS);
  result.event = ((await taskMs()) - t) / EVENTS;
  result.eventCore = ((await answerMs()) - a) / EVENTS;
  result.eventRows = await page.evaluate(() => [...window.__touched]);
  await shot(page, `devices-measured-${signals}-signals-${cues}-cues`);
  await context.close();
  return result;
}

test("performance: a device of 200 signals and a song of 500 cues, beside 2 and 3", async () => {
  harness.figure("machine load average during the measurements (1 min)", `${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  const runs = Math.max(1, Number(process.env.TESKA_PERF_RUNS || 1));
  const smalls = [];
  const bigs = [];
  for (let i = 0; i < runs; i++) {
    smalls.push(await measure(2, 3));
    bigs.push(await measure(200, 500));
  }
  const median = (all) =>
    Object.fromEntries(
      Object.keys(all[0]).map((k) => {
        if (typeof all[0][k] !== "number") return [k, all[0][k]];
        const sorted = all.map((r) => r[k]).sort((x, y) => x - y);
        return [k, sorted[Math.floor(sorted.length / 2)]];
      }),
    );
  const ms = (x) => `${x.toFixed(1)} ms`;
  if (runs > 1) harness.figure("runs of each size (medians below)", runs);
  for (const [name, r] of [["2 signals, 3 cues", median(smalls)], ["200 signals, 500 cues", median(bigs)]]) {
    harness.figure(`${name}: drawing the song's cues (press to every row drawn)`, `${r.cuesWall.toFixed(0)} ms to the next frame; main thread ${ms(r.cues)}, of which the stand-in core's answers ${ms(r.cuesCore)}`);
    harness.figure(
      `${name}: drawing the devices page (tab press to every signal drawn)`,
      `${r.pageWall.toFixed(0)} ms to the next frame; main thread ${ms(r.page)}, of which the stand-in core's answers ${ms(r.pageCore)}; ${r.elements} elements in the window`,
    );
    harness.figure(
      `${name}: one DeviceSignalSent with both on screen (mean of 20, its re-reads included)`,
      `main thread ${ms(r.event)}, of which the stand-in core's answers ${ms(r.eventCore)}; rows redrawn over the 20: ${r.eventRows.length}`,
    );
  }
  for (const r of bigs) assert.ok(r.eventRows.length <= 1, `only the sent signal's row changes, once: ${r.eventRows.join(" | ")}`);
});
