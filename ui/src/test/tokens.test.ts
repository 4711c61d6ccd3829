// Views colour themselves through the theme tokens only, so the three appearances stay one
// description each. The colour labels' swatches, the marker kinds' colours and the appearance previews are the exceptions.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const src = path.resolve(__dirname, "..");
const ALLOWED = new Set(["lib/colors.ts", "lib/theme.ts", "lib/markers.ts"]);
const LITERAL = /#[0-9a-f]{3,8}\b|\b(?:rgba?|hsla?|oklch|oklab|lab|lch|hwb|color)\(/gi;
const PALETTE =
  /\b(?:bg|text|border|ring|fill|stroke|outline|shadow|from|to|via|decoration|accent|caret|divide)-(?:black|white|(?:slate|gray|zinc|neutral|stone|red|orange|amber|yellow|lime|green|emerald|teal|cyan|sky|blue|indigo|violet|purple|fuchsia|pink|rose)-\d{2,3})\b/g;

function files(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === "test" ? [] : files(p);
    return /\.(tsx?|css)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [p] : [];
  });
}

describe("colours come from the theme tokens", () => {
  it("no component or module writes a colour of its own", () => {
    const found: string[] = [];
    for (const file of files(src)) {
      const rel = path.relative(src, file).split(path.sep).join("/");
      if (ALLOWED.has(rel) || rel.endsWith(".css")) continue;
      const text = fs.readFileSync(file, "utf8");
      for (const m of text.matchAll(LITERAL)) found.push(`${rel}: ${m[0]}`);
      for (const m of text.matchAll(PALETTE)) found.push(`${rel}: ${m[0]}`);
    }
    expect(found).toEqual([]);
  });

  it("the style sheet writes colours only as token values", () => {
    const css = fs.readFileSync(path.join(src, "index.css"), "utf8");
    const strays = css
      .split("\n")
      .map((line, i) => [i + 1, line.trim()] as const)
      .filter(([, line]) => line.match(LITERAL) && !/^--[a-z-]+:/.test(line) && !line.startsWith("0 "));
    expect(strays).toEqual([]);
  });

  it("every appearance sets every colour token", () => {
    const css = fs.readFileSync(path.join(src, "index.css"), "utf8");
    const block = (selector: string) => {
      const start = css.indexOf(`${selector} {`);
      return new Set([...css.slice(start, css.indexOf("}", start)).matchAll(/^\s*(--[a-z-]+):/gm)].map((m) => m[1]));
    };
    const dark = block(":root");
    const colours = [...dark].filter((t) => !["--radius", "--font-sans", "--font-mono", "--stage", "--stage-text", "--stage-backing"].includes(t));
    expect(colours).toHaveLength(19);
    for (const theme of [':root[data-theme="light"]', ':root[data-theme="color"]']) {
      expect([...block(theme)].sort()).toEqual(colours.sort());
    }
  });
});
