// Journeys through the Backstage building pages in Debian's headless Chromium, on the built
// preview page (the detached preview backend's sample show), by role and accessible name, each
// with a screenshot kept in ui/test-results. The measurements of a long set run on the scripted
// fake shell, whose answers are fresh JSON at every read, as the core's are.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import os from "node:os";
import { eventually, harness, shot } from "./harness.mjs";

const RATE = 48000;
let base;

before(async () => {
  await harness.start();
  base = harness.base;
});

after(() => harness.stop("backstage-report.md", "Backstage figures (headless Chromium on this machine)"));

async function preview(options) {
  const opened = await harness.newPage(options);
  await opened.page.goto(`${base}/`);
  await opened.page.getByRole("heading", { name: "TESKA" }).waitFor();
  await opened.page.getByRole("region", { name: "Setlist", exact: true }).waitFor();
  return opened;
}

const editor = (page) => page.getByRole("region", { name: "Setlist", exact: true });
const picker = (page) => page.getByRole("region", { name: "Setlists" });
/** The titles of the set's lines, top to bottom, as drawn. */
const lines = (page) => page.getByTestId("line-title").evaluateAll((spans) => spans.map((s) => s.textContent));

/** Drops files on an element the way the document receives them from the desktop. */
async function dropFiles(page, locator, names) {
  await locator.evaluate((el, files) => {
    const data = new DataTransfer();
    for (const name of files) data.items.add(new File(["RIFF"], name));
    for (const type of ["dragenter", "dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  }, names);
}

test("setlists: create, rename by double-click with Enter and Escape, duplicate, export and delete", async () => {
  const { page, context } = await preview();
  await picker(page).getByRole("button", { name: "New" }).click();
  const name = page.getByRole("textbox", { name: "New setlist name" });
  assert.equal(await name.evaluate((el) => el === document.activeElement), true);
  await name.fill("  Friday Late  ");
  await name.press("Enter");
  await eventually(async () => assert.equal(await page.getByTestId("backstage-status").textContent(), "3 setlists · 0 songs in Friday Late · idle"));
  assert.match(await picker(page).locator("[aria-current=true]").textContent(), /^Friday Late/);
  await editor(page).getByText("Drop audio files here").waitFor();

  const line = picker(page).getByRole("button", { name: /^Friday Late/ });
  await line.dblclick();
  const box = page.getByRole("textbox", { name: "Rename Friday Late" });
  assert.equal(await box.evaluate((el) => el.selectionStart === 0 && el.selectionEnd === el.value.length), true, "the whole name is selected");
  await box.fill("Never mind");
  await box.press("Escape");
  await picker(page).getByRole("button", { name: /^Friday Late/ }).dblclick();
  await page.getByRole("textbox", { name: "Rename Friday Late" }).fill("Friday Encores");
  await page.getByRole("textbox", { name: "Rename Friday Late" }).press("Enter");
  await picker(page).getByRole("button", { name: /^Friday Encores/ }).waitFor();

  await picker(page).getByRole("button", { name: /^Main Set/ }).hover();
  await page.getByRole("button", { name: "Duplicate Main Set" }).click();
  await picker(page).getByRole("button", { name: /^Main Set \(copy\)/ }).waitFor();
  await picker(page).getByRole("button", { name: /^Main Set/ }).first().hover();
  await page.getByRole("button", { name: "Export Main Set", exact: true }).click();
  await picker(page).getByRole("status").getByText("Exported 2 songs to “Main Set.teskaset” · 1 line had no song in the library").waitFor();

  await picker(page).getByRole("button", { name: /^Main Set \(copy\)/ }).hover();
  await page.getByRole("button", { name: "Delete Main Set (copy)" }).click();
  const question = page.getByRole("group", { name: "Delete Main Set (copy)?" });
  await question.getByText("Delete “Main Set (copy)”? The songs stay in the library.").waitFor();
  assert.equal(await question.getByRole("button", { name: "Cancel" }).evaluate((el) => el === document.activeElement), true);
  await shot(page, "backstage-setlist-delete-question");
  await question.getByRole("button", { name: "Delete" }).click();
  await eventually(async () => assert.equal(await picker(page).getByRole("button", { name: /^Main Set \(copy\)/ }).count(), 0));
  await shot(page, "backstage-setlists");
  assert.deepEqual(harness.pageErrors, []);
  await context.close();
});

test("dropping files into a set adds one song per audio file at the end and names what was skipped", async () => {
  const { page, context } = await preview();
  await picker(page).getByRole("button", { name: /^Acoustic Set/ }).click();
  await eventually(async () => assert.deepEqual(await lines(page), ["Open Road"]));
  await editor(page).evaluate((el) => {
    const data = new DataTransfer();
    data.items.add(new File(["x"], "a.wav"));
    el.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data }));
  });
  await editor(page).getByText("Add to Acoustic Set").waitFor();
  await shot(page, "backstage-drop-overlay");
  await dropFiles(page, editor(page), ["01 - Encore.flac", "02_Last Call.mp3", "cover.jpg", "Live at the Hall"]);
  await editor(page).getByRole("status").getByText("Added 2 songs · skipped cover.jpg, Live at the Hall — not audio this build can play").waitFor();
  assert.deepEqual(await lines(page), ["Open Road", "Encore", "Last Call"]);
  assert.equal(await editor(page).getByText("Add to Acoustic Set").count(), 0, "the overlay goes with the drop");
  await shot(page, "backstage-drop-report");
  // A drag of selected text lights nothing and imports nothing.
  await editor(page).evaluate((el) => {
    const data = new DataTransfer();
    data.setData("text/plain", "hello");
    for (const type of ["dragover", "drop"]) el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
  });
  assert.deepEqual(await lines(page), ["Open Road", "Encore", "Last Call"]);
  await context.close();
});

test("in a set of 1,000 lines scrolled to its middle, a line dragged one place down lands there", async () => {
  // Only the lines around the view are drawn: those far above it still count where they are.
  const { page, context } = await harness.newPage({ fake: true, init: { bigLibrary: { lines: 1000, songs: 1000 } } });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  await page.locator("[data-entry]").first().waitFor();
  await editor(page).locator("ul").evaluate((ul) => (ul.parentElement.scrollTop = 500 * 44));
  const handle = page.getByRole("button", { name: "Reorder Song 0500" });
  await handle.waitFor();
  assert.equal(await page.getByRole("button", { name: "Reorder Song 0000" }).count(), 0, "the set's first lines are not drawn");
  const from = await handle.boundingBox();
  const below = await page.locator("[data-entry]").filter({ hasText: "Song 0501" }).boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + 4, below.y + below.height - 4, { steps: 8 });
  await page.mouse.up();
  await eventually(async () =>
    assert.deepEqual(
      await page.evaluate(() => window.__fake.calls.filter((c) => c.command === "setlist_move_entry").map((c) => [c.args.entry, c.args.to])),
      [["e-500", 501]],
    ),
  );
  await context.close();
});

test("a line dragged by its handle lands where it was dropped, in the order the core answers", async () => {
  const { page, context } = await preview();
  const handle = (title) => page.getByRole("button", { name: `Reorder ${title}` });
  const row = (i) => page.locator("[data-entry]").nth(i);
  const box = async (i) => row(i).boundingBox();

  // The secondary button starts no drag.
  const first = await handle("Midnight Drive").boundingBox();
  await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
  await page.mouse.down({ button: "right" });
  await page.mouse.move(first.x + 5, (await box(2)).y + 40, { steps: 5 });
  await page.mouse.up({ button: "right" });
  assert.deepEqual(await lines(page), ["Midnight Drive", "Open Road", "Missing song"]);

  // Between the second and third lines: one place down.
  await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
  await page.mouse.down();
  const second = await box(1);
  await page.mouse.move(first.x + 5, second.y + second.height - 4, { steps: 8 });
  assert.equal(await row(0).evaluate((el) => getComputedStyle(el).opacity), "0.4", "the line in flight is drawn faint");
  await shot(page, "backstage-drag-in-flight");
  await page.mouse.up();
  await eventually(async () => assert.deepEqual(await lines(page), ["Open Road", "Midnight Drive", "Missing song"]));

  // Below the last line: the end of the set.
  const again = await handle("Midnight Drive").boundingBox();
  await page.mouse.move(again.x + again.width / 2, again.y + again.height / 2);
  await page.mouse.down();
  const last = await box(2);
  await page.mouse.move(again.x + 5, last.y + last.height - 4, { steps: 8 });
  await page.mouse.up();
  await eventually(async () => assert.deepEqual(await lines(page), ["Open Road", "Missing song", "Midnight Drive"]));

  // Back to the top, one line at a time with the arrows.
  await row(2).hover();
  await page.getByRole("button", { name: "Move Midnight Drive up" }).click();
  await page.getByRole("button", { name: "Move Midnight Drive up" }).click();
  await eventually(async () => assert.deepEqual(await lines(page), ["Midnight Drive", "Open Road", "Missing song"]));
  assert.equal(await page.getByRole("button", { name: "Move Midnight Drive up" }).isDisabled(), true);
  await shot(page, "backstage-reordered");
  await context.close();
});

test("a line's colour and note are set in place and kept across re-reads", async () => {
  const { page, context } = await preview();
  await page.getByRole("button", { name: "Color for Open Road" }).click();
  await page.getByRole("button", { name: "blue" }).click();
  const note = page.getByRole("textbox", { name: "Notes for Open Road" });
  await note.fill("tune down after this one");
  await note.press("Tab");
  // Another edit re-reads the whole library: both are what the core now holds.
  await page.getByRole("button", { name: "Color for Midnight Drive" }).click();
  await page.getByRole("button", { name: "No color" }).click();
  await eventually(async () =>
    assert.equal(await page.getByRole("button", { name: "Color for Open Road" }).locator("span").evaluate((s) => s.style.background), "oklch(0.623 0.214 259.815)"),
  );
  assert.equal(await note.inputValue(), "tune down after this one");
  await shot(page, "backstage-colour-and-note");
  await context.close();
});

test("a song's details: rename it, and take its click track off after the question in place", async () => {
  const { page, context } = await preview();
  await page.locator("[data-entry]").first().hover();
  await page.getByRole("button", { name: "Details for Midnight Drive" }).click();
  const name = page.getByRole("textbox", { name: "Song name" });
  await name.fill("Midnight Drive (live)");
  await name.press("Tab");
  await eventually(async () => assert.deepEqual(await lines(page), ["Midnight Drive (live)", "Open Road", "Missing song"]));
  await page.getByRole("button", { name: "Remove click track from Midnight Drive (live)" }).click();
  const question = page.getByRole("group", { name: "Remove click track from Midnight Drive (live)?" });
  await question.getByText("Take the click track off this song? The file stays on disk.").waitFor();
  assert.equal(await question.getByRole("button", { name: "Cancel" }).evaluate((el) => el === document.activeElement), true);
  await shot(page, "backstage-details-question");
  await question.getByRole("button", { name: "Remove" }).click();
  const click = page.getByRole("group", { name: "Click track" });
  await click.getByText("None", { exact: true }).waitFor();
  assert.equal(await click.getByRole("img").getAttribute("aria-label"), "None");
  await page.getByRole("region", { name: "Audio" }).getByText("2 of 3 tracks").waitFor();
  await shot(page, "backstage-details");
  await context.close();
});

test("markers: added at the play head with M, edited, moved and deleted; a part played from", async () => {
  const { page, context } = await preview();
  const strip = page.getByRole("group", { name: "Sections of Open Road" });
  await page.locator("[data-entry]").nth(1).getByRole("button", { name: /^Open Road/ }).click();
  await strip.waitFor();
  await page.getByText("No markers yet — press Add marker, or M, as each part begins").waitFor();
  // Three presses of the forward seek key, then the add-marker key.
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
  await page.keyboard.press("m");
  const form = page.getByRole("form", { name: "New section marker" });
  await form.waitFor();
  assert.equal(await page.getByRole("textbox", { name: "Marker time" }).inputValue(), "0:15.0");
  await page.getByRole("combobox", { name: "Marker part" }).selectOption("chorus");
  await page.getByRole("textbox", { name: "Marker name" }).fill("First chorus");
  await shot(page, "backstage-marker-editor");
  await page.getByRole("textbox", { name: "Marker name" }).press("Enter");
  await strip.getByRole("button", { name: "Take it from First chorus, at 0:15" }).waitFor();

  await page.getByRole("button", { name: "Manage section markers" }).click();
  await page.getByRole("button", { name: "Change First chorus, at 0:15" }).click();
  await page.getByRole("textbox", { name: "Marker time" }).fill("1:75");
  await page.getByRole("button", { name: "Done" }).click();
  await page.getByRole("alert").getByText("Type a time like 1:23.4").waitFor();
  await page.getByRole("textbox", { name: "Marker time" }).fill("0:40");
  await page.getByRole("textbox", { name: "Marker name" }).fill("Chorus");
  await page.getByRole("button", { name: "Done" }).click();
  await strip.getByRole("button", { name: "Take it from Chorus, at 0:40" }).waitFor();
  assert.deepEqual(await strip.getByRole("button").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label"))), [
    "Take it from Start",
    "Take it from Chorus, at 0:40",
  ]);

  await strip.getByRole("button", { name: "Take it from Chorus, at 0:40" }).click();
  // The preview moves the play head and says why nothing plays, in the strip's own slot.
  await page.getByRole("region", { name: "Sections" }).getByRole("alert").getByText("no engine is running: start the desktop application").waitFor();
  await eventually(async () => assert.equal(await page.getByRole("group", { name: "Playing now" }).textContent(), "NowChorus2:38 left"));
  await shot(page, "backstage-sections");

  await page.getByRole("button", { name: "Change Chorus, at 0:40" }).click();
  await page.getByRole("button", { name: "Delete marker" }).click();
  await page.getByText("No markers on this song yet.").waitFor();
  await context.close();
});

test("settings by keyboard: the tabs walked with the arrows, the PA and monitors routed, the About page read", async () => {
  const { page, context } = await preview();
  // Reached with the Tab key from the top of the page, then opened with Enter.
  await page.locator("body").focus();
  for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement?.textContent)) !== "Settings"; i++) await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Settings" });
  await dialog.waitFor();
  const focused = () => page.evaluate(() => document.activeElement?.textContent);
  assert.equal(await focused(), "Outputs");
  const song = () => page.evaluate(() => document.querySelector("[data-entry] [aria-current=true]")?.textContent);
  const before = await song();
  for (const [key, title] of [["ArrowDown", "Controllers"], ["ArrowDown", "Bluetooth devices"], ["ArrowDown", "Appearance"], ["ArrowUp", "Bluetooth devices"], ["ArrowUp", "Controllers"], ["ArrowUp", "Outputs"], ["ArrowUp", "About"]]) {
    await page.keyboard.press(key);
    assert.equal(await focused(), title);
    assert.equal(await page.getByRole("tab", { name: title }).getAttribute("aria-selected"), "true");
  }
  assert.equal(await song(), before, "the arrows in the menu never change the song");
  await page.getByRole("tabpanel").getByText("Backing tracks for live performance").waitFor();
  await page.getByRole("tabpanel").getByText("vpreview").waitFor();
  assert.equal(await page.getByRole("tabpanel").locator("dl").textContent(), "VersionpreviewRuntimeWebKitGTK —");
  // No address that only holds a place is shown: the product's own are still to come.
  assert.equal(await page.getByRole("tabpanel").getByRole("link").count(), 0);
  assert.doesNotMatch(await page.getByRole("tabpanel").textContent(), /example/);
  await shot(page, "settings-about");

  await page.keyboard.press("ArrowDown");
  const pa = page.getByRole("combobox", { name: "PA interface" });
  await pa.selectOption({ label: "Desk Interface 4 (4 outputs)" });
  await page.getByRole("combobox", { name: "Band Monitors interface" }).selectOption({ label: "Desk Interface 4 (4 outputs)" });
  await eventually(async () => assert.equal(await page.getByRole("img", { name: "Band Monitors is reachable" }).count(), 1));
  assert.equal(await page.getByRole("combobox", { name: "Band Monitors output" }).inputValue(), "3");
  await page.getByRole("switch", { name: "Include Guide in Monitors" }).click();
  await eventually(async () => assert.equal(await page.getByRole("switch", { name: "Include Guide in Monitors" }).getAttribute("aria-checked"), "false"));
  await shot(page, "settings-outputs");
  await page.keyboard.press("Escape");
  await eventually(async () => assert.equal(await dialog.count(), 0));
  assert.equal(await focused(), "Settings");
  await context.close();
});

/** Relative luminance contrast of an element's text against the page, read through a canvas. */
async function contrasts(page, selectors) {
  return page.evaluate((list) => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    const rgb = (colour) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#000";
      ctx.fillStyle = colour;
      ctx.fillRect(0, 0, 1, 1);
      return [...ctx.getImageData(0, 0, 1, 1).data].slice(0, 3);
    };
    const lum = ([r, g, b]) =>
      [r, g, b].map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
    const page = rgb(getComputedStyle(document.body).backgroundColor);
    return Object.fromEntries(
      list.map((sel) => {
        const el = document.querySelector(sel);
        const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(page)];
        return [sel, Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 10) / 10];
      }),
    );
  }, selectors);
}

test("the pages read in all three appearances", async () => {
  for (const theme of ["dark", "light", "color"]) {
    const { page, context } = await preview({ storage: { "teska.theme": theme } });
    await page.locator("[data-entry]").first().hover();
    await page.getByRole("button", { name: "Details for Midnight Drive" }).click();
    const measured = await contrasts(page, [
      "[data-testid=line-title]",
      "[data-entry] .text-danger",
      "[aria-label='Notes for Midnight Drive']",
      "[aria-label='Sections'] .label",
      "[aria-label='Setlists'] h2",
    ]);
    for (const [what, ratio] of Object.entries(measured)) {
      // Text against the page: at least the large-text floor everywhere, body text well above it.
      assert.ok(ratio >= 3, `${theme}: ${what} has a contrast of ${ratio}`);
    }
    harness.figure(`text contrast in ${theme} (title, missing, note, label, heading)`, Object.values(measured).join(", "));
    await shot(page, `backstage-${theme}`);
    await page.getByRole("button", { name: "Settings" }).click();
    await shot(page, `settings-${theme}`);
    await context.close();
  }
});

test("names of any script and length draw as text only and never break a line's layout", async () => {
  const { page, context } = await preview();
  const strange = `<b>שיר ארוך מאוד</b> Ç̧̧̧ 🎸🥁🎹 ${"x".repeat(300)}\u0007\u202e end`;
  await page.locator("[data-entry]").first().hover();
  await page.getByRole("button", { name: "Details for Midnight Drive" }).click();
  await page.getByRole("textbox", { name: "Song name" }).fill(strange);
  await page.getByRole("textbox", { name: "Song name" }).press("Tab");
  await picker(page).getByRole("button", { name: /^Main Set/ }).dblclick();
  await page.getByRole("textbox", { name: "Rename Main Set" }).fill(strange);
  await page.getByRole("textbox", { name: "Rename Main Set" }).press("Enter");
  await eventually(async () => assert.equal((await lines(page))[0], strange));
  const layout = await page.evaluate(() => ({
    pageWider: document.documentElement.scrollWidth > window.innerWidth,
    rowHeights: [...document.querySelectorAll("[data-entry]")].map((r) => r.getBoundingClientRect().height),
    bold: document.querySelectorAll("[data-entry] b, [aria-label=Setlists] b").length,
  }));
  assert.deepEqual(layout, { pageWider: false, rowHeights: [44, 44, 44], bold: 0 });
  await shot(page, "backstage-strange-names");
  await context.close();
});

/**
 * The three measurements on a set of `lines` lines over `songs` songs: drawing the editor, one
 * library event and one drag reorder. Everything waited for is waited for inside the page, so
 * no test-side polling runs in a measured window: the main-thread time is the page's, the
 * stand-in core's (reported apart) and the browser's own handling of the input.
 */
async function measureSet(lines, songs) {
  const init = { bigLibrary: { lines, songs }, holdLibrary: true };
  const { page, context } = await harness.newPage({ fake: true, init });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskMs = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value * 1000;
  const answerMs = () => page.evaluate(() => window.__fake.answerMs);
  await page.evaluate(() => {
    /** Resolves once the library has been read `reads` times, the check holds, and a frame has been drawn. */
    window.__settledAfter = (reads, check = () => true) =>
      new Promise((resolve) => {
        const look = () => {
          if (window.__fake.count("library_snapshot") >= reads && check()) requestAnimationFrame(() => setTimeout(resolve, 0));
          else requestAnimationFrame(look);
        };
        look();
      });
  });
  const result = {};

  // Drawing the editor: from the library's answer to every line on screen.
  let t = await taskMs();
  let a = await answerMs();
  result.drawWall = await page.evaluate(
    (count) =>
      new Promise((resolve) => {
        const start = performance.now();
        // The lines in view: a long set draws only those (and a screenful around them).
        new MutationObserver((_, observer) => {
          if (document.querySelectorAll("[data-entry]").length < Math.min(count, 10)) return;
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now() - start));
        }).observe(document.body, { subtree: true, childList: true });
        window.__fake.releaseLibrary();
      }),
    lines,
  );
  result.draw = (await taskMs()) - t;
  result.drawCore = (await answerMs()) - a;
  result.elements = await page.evaluate(() => document.querySelector("[aria-label=Setlist] ul").getElementsByTagName("*").length);

  // One library event that changes nothing: the re-reads it starts redraw no line.
  await page.evaluate(() => {
    window.__rowsTouched = new Set();
    new MutationObserver((records) => {
      for (const r of records) {
        const row = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest("[data-entry]");
        if (row) window.__rowsTouched.add(row.dataset.entry);
      }
    }).observe(document.querySelector("[aria-label=Setlist] ul"), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const EVENTS = 20;
  t = await taskMs();
  a = await answerMs();
  await page.evaluate(async (events) => {
    for (let i = 0; i < events; i++) {
      const reads = window.__fake.count("library_snapshot") + 1;
      window.__fake.publish({ type: "ProjectChanged" });
      await window.__settledAfter(reads);
      await new Promise((r) => setTimeout(r, 50));
    }
  }, EVENTS);
  result.event = ((await taskMs()) - t) / EVENTS;
  result.eventCore = ((await answerMs()) - a) / EVENTS;
  result.eventRows = await page.evaluate(() => window.__rowsTouched.size);

  // One drag reorder: line 1 dragged below line 2, line 1 scrolled to the top of the list.
  await page.locator("[data-entry]").nth(1).evaluate((row) => row.scrollIntoView({ block: "start" }));
  const handle = await page.getByRole("button", { name: "Reorder Song 0001" }).boundingBox();
  const below = await page.locator("[data-entry]").nth(2).boundingBox();
  const reads = await page.evaluate(() => window.__fake.count("library_snapshot"));
  await page.evaluate(() => window.__rowsTouched.clear());
  t = await taskMs();
  a = await answerMs();
  await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
  await page.mouse.down();
  await page.mouse.move(handle.x + 4, below.y + below.height - 4, { steps: 10 });
  const up = await taskMs();
  await page.mouse.up();
  // The store's own re-read and the one ProjectChanged starts.
  await page.evaluate(
    (n) => window.__settledAfter(n, () => document.querySelectorAll("[data-testid=line-title]")[2]?.textContent === "Song 0001"),
    reads + 2,
  );
  const end = await taskMs();
  result.drag = end - t;
  result.drop = end - up;
  result.dragCore = (await answerMs()) - a;
  result.dragRows = await page.evaluate(() => [...window.__rowsTouched].sort());
  await shot(page, `backstage-long-set-${lines}`);
  await context.close();
  return result;
}

test("a save that failed is told at once in Backstage and on the stage, and goes by itself once written", async () => {
  const { page, context } = await harness.newPage({ fake: true });
  await page.goto(`${base}/fake.html`);
  await page.getByRole("heading", { name: "TESKA" }).waitFor();
  assert.equal(await page.getByTestId("unsaved-changes").count(), 0);

  // The core could not write two documents: it answers them, and tells of the failure.
  const started = Date.now();
  await page.evaluate(() => {
    window.__fake.unsaved = [
      { name: "Friday at the Roxy", reason: "the disk is full" },
      { name: "the show settings", reason: "the disk is full" },
    ];
    window.__fake.publish({ type: "ProjectSaveFailed", reason: "could not save show.json: No space left on device (os error 28)" });
  });
  const alert = page.getByRole("alert").filter({ hasText: "could not be saved" });
  await alert.waitFor();
  harness.figure("a failed save to the alert on the page (ms)", Date.now() - started);
  assert.equal(
    await alert.textContent(),
    "Changes to Friday at the Roxy and the show settings could not be saved: the disk is full. Nothing is lost: TESKA keeps the changes and saves them as soon as it can.",
  );
  assert.doesNotMatch(await page.locator("body").innerText(), /os error/);
  assert.equal(await alert.getByRole("button").count(), 0, "it stays while anything is unsaved");
  await shot(page, "backstage-unsaved");

  // On the stage: one line beside the controls, which all still work.
  await page.getByRole("button", { name: "Show" }).click();
  const line = page.getByTestId("stage-unsaved");
  await line.waitFor();
  assert.equal(await line.textContent(), "Not saved yet: Friday at the Roxy and the show settings — the disk is full. Kept, and saved as soon as it can be.");
  assert.equal(await page.getByRole("button", { name: "Panic" }).isEnabled(), true);
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await eventually(async () => assert.deepEqual(await page.evaluate(() => window.__fake.dispatched()), ["Play"]));
  await shot(page, "stage-unsaved");

  // The core's catch-up wrote them, with no event: the page finds out by itself.
  await page.evaluate(() => (window.__fake.unsaved = []));
  await eventually(async () => assert.equal(await line.count(), 0), 3000);
  await context.close();
});

test("performance: a set of 1,000 lines in a library of 2,000 songs, beside a set of 3", async () => {
  harness.figure("machine load average during the measurements (1 min)", `${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  // The same gestures on a small set first: what the browser's input handling and the stores
  // cost whatever the size, so the long set's own share can be read off beside it.
  // On a busy machine a figure swings with whatever else runs: TESKA_PERF_RUNS measures each set
  // that many times, alternately, and reports the median of each figure.
  const runs = Math.max(1, Number(process.env.TESKA_PERF_RUNS || 1));
  const smalls = [];
  const bigs = [];
  for (let i = 0; i < runs; i++) {
    smalls.push(await measureSet(3, 3));
    bigs.push(await measureSet(1000, 2000));
  }
  const median = (all) =>
    Object.fromEntries(
      Object.keys(all[0]).map((k) => {
        if (typeof all[0][k] !== "number") return [k, all[0][k]];
        const sorted = all.map((r) => r[k]).sort((a, b) => a - b);
        return [k, sorted[Math.floor(sorted.length / 2)]];
      }),
    );
  const small = median(smalls);
  const big = median(bigs);
  if (runs > 1) harness.figure("runs of each set (medians below)", runs);
  const ms = (x) => `${x.toFixed(1)} ms`;
  for (const [name, r] of [["3 lines, 3 songs", small], ["1,000 lines, 2,000 songs", big]]) {
    harness.figure(
      `${name}: drawing the editor (library answer to every line drawn)`,
      `${r.drawWall.toFixed(0)} ms to the next frame; main thread ${ms(r.draw)}, of which the stand-in core's answer ${ms(r.drawCore)}; ${r.elements} elements`,
    );
    harness.figure(`${name}: one library event (ProjectChanged and its re-reads, mean of 20)`, `main thread ${ms(r.event)}, of which the stand-in core's answers ${ms(r.eventCore)}`);
    harness.figure(
      `${name}: one drag reorder (press, 10 moves, drop, re-reads)`,
      `main thread ${ms(r.drag)}, of which the drop and re-reads ${ms(r.drop)} and the stand-in core's answers ${ms(r.dragCore)}; lines redrawn: ${r.dragRows.length}`,
    );
  }
  for (const r of bigs) {
    assert.equal(r.eventRows, 0, "a library event that changes nothing redraws no line");
    assert.ok(r.dragRows.length <= 3, `only the two lines that swapped places change: ${r.dragRows.join(", ")}`);
  }
});
