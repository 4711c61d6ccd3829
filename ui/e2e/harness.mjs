// What every browser journey shares: the built page served from ui/dist by Vite's preview server
// on 127.0.0.1, Debian's headless Chromium (never a browser download), a fresh context per page,
// the scripted fake shell for the states the preview backend cannot reach, and the figures report.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { preview } from "vite";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const ui = path.resolve(here, "..");
export const dist = path.join(ui, "dist");
export const out = path.join(ui, "test-results");
const CHROMIUM = process.env.CHROMIUM_PATH || "/usr/bin/chromium";

export const harness = {
  base: "",
  browser: null,
  server: null,
  figures: [],
  /** Script errors of every page opened, to be checked by the journeys that care. */
  pageErrors: [],

  async start() {
    assert.ok(fs.existsSync(path.join(dist, "index.html")), "ui/dist is missing: run npm run build first");
    fs.mkdirSync(out, { recursive: true });
    this.server = await preview({ root: ui, logLevel: "warn", preview: { host: "127.0.0.1", port: 0, strictPort: false, open: false } });
    this.base = `http://127.0.0.1:${this.server.httpServer.address().port}`;
    this.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      // Playwright gives every launch a fresh profile folder of its own (--user-data-dir).
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
    });
  },

  /** Closes the browser and the server and writes the figures, under the given title, into `report`. */
  async stop(report, title) {
    await this.browser?.close();
    await new Promise((resolve) => this.server?.httpServer.close(resolve));
    const text = [`# ${title}`, "", ...this.figures.map(([n, v]) => `- ${n}: ${v}`), ""].join("\n");
    fs.writeFileSync(path.join(out, report), text);
    console.log(`\n${text}`);
  },

  figure(name, value) {
    this.figures.push([name, value]);
    console.log(`  figure: ${name}: ${value}`);
  },

  /** A fresh page; `fake` puts a scripted shell in front of the built page, `shell` names which one. */
  async newPage({ fake, shell: shellFile = "fake-shell.js", init, storage, width = 1280, height = 800 } = {}) {
    const context = await this.browser.newContext({ viewport: { width, height } });
    const page = await context.newPage();
    page.on("pageerror", (e) => this.pageErrors.push(String(e)));
    if (storage) {
      await page.addInitScript((entries) => {
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }, storage);
    }
    if (fake) {
      const shell = fs.readFileSync(path.join(here, shellFile), "utf8");
      const html = fs
        .readFileSync(path.join(dist, "index.html"), "utf8")
        .replace("<head>", '<head>\n    <script src="/e2e-fake-shell.js"></script>');
      await page.route(`${this.base}/fake.html`, (route) => route.fulfill({ contentType: "text/html", body: html }));
      await page.route(`${this.base}/e2e-fake-shell.js`, (route) => route.fulfill({ contentType: "text/javascript", body: shell }));
      await page.addInitScript((value) => {
        window.__FAKE_INIT__ = value;
      }, init || {});
    }
    return { page, context };
  },
};

/** Polls an assertion until it holds: the page answers on its own time, never on a fixed sleep. */
export async function eventually(check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 25));
    }
  }
}

export const text = (page, testId) => page.getByTestId(testId).textContent();
export const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });
