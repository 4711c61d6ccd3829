// @vitest-environment happy-dom
// A set of 1,000 lines over a library of 1,000 songs, read the way the core answers (a new value
// at every read): the editor draws the lines in view and a screenful around them, not the whole
// set, each where it is in the set; a re-read draws again only the drawn lines whose data changed;
// the set's last line is drawn once the set is scrolled down to it; the line holding the keyboard
// stays drawn when scrolled away. Each drawn line draws its song's level fader, so counting the
// faders drawn counts the lines drawn. (No layout here: the window's 768 pixels stand in for the
// list's height, and a line is 44 pixels.)
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { SetlistEditor } from "./SetlistEditor";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { setEngineBridge } from "../lib/ipc";
import { lineView, songView } from "../lib/sample";
import { emptyLibrary, scriptedBridge, settle, snapshotOf, type ScriptedBridge } from "../test/bridge";
import { drawingPerTest } from "../test/dom";
import type { EngineSnapshot, LibraryView } from "../types/contracts";

const drawnLines: string[] = [];
vi.mock("./SongLevelFader", () => ({
  SongLevelFader: ({ label }: { label: string }) => {
    drawnLines.push(label);
    return null;
  },
}));

const LINES = 1000;
const LINE_PX = 44;

function bigLibrary(): LibraryView {
  const songs = Array.from({ length: LINES }, (_, i) =>
    songView({ id: `s-${i}`, name: `Song ${i}`, artist: "The Band", folder: `song-${i}`, audio: {}, missingRoles: [], durationSeconds: 180 + (i % 60) }),
  );
  const entries = songs.map((s, i) => lineView(`e-${i}`, s));
  return { ...emptyLibrary(), songs, setlists: [{ id: "sl-1", name: "Long Night", notes: "", entries, durationSeconds: null, isFavorites: false }] };
}

let library: LibraryView;
let snap: EngineSnapshot;
let bridge: ScriptedBridge;

beforeEach(() => {
  library = bigLibrary();
  snap = snapshotOf({ length: LINES });
  // Every read answers a new value, as the JSON the core sends does.
  bridge = scriptedBridge({ librarySnapshot: async () => structuredClone(library), snapshot: async () => structuredClone(snap) });
  setEngineBridge(bridge);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
});

const dom = drawingPerTest();

async function reread() {
  drawnLines.length = 0;
  await act(async () => {
    await useLibrary.getState().refresh();
    await useEngine.getState().refresh();
    await settle();
  });
  return [...drawnLines];
}

async function drawEditor() {
  await act(async () => {
    await useEngine.getState().connect();
    dom.root.render(<SetlistEditor />);
    await settle();
  });
}

const rows = () => [...dom.host.querySelectorAll<HTMLElement>("[data-entry]")].map((r) => r.closest("li")!);
const titles = () => rows().map((r) => r.querySelector("[data-testid=line-title]")?.textContent);

/** Scrolls the set as the wheel does, and lets the frame after it be drawn. */
async function scrollTo(top: number) {
  const scroller = dom.host.querySelector<HTMLElement>("[aria-label=Setlist] ul")!.parentElement!;
  await act(async () => {
    scroller.scrollTop = top;
    scroller.dispatchEvent(new Event("scroll"));
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    await settle();
  });
}

describe("a set of 1,000 lines in a library of 1,000 songs", () => {
  it("draws the lines in view and a screenful around them, then only the drawn lines whose data changed", async () => {
    await drawEditor();
    // 768 pixels in view and 600 below them: the first 32 lines, in order.
    expect(titles()).toEqual(Array.from({ length: 32 }, (_, i) => `Song ${i}`));
    expect(new Set(drawnLines).size).toBe(32);
    // The whole set's height, so the scroll bar and the wheel go over all of it.
    expect(dom.host.querySelector<HTMLElement>("[aria-label=Setlist] ul")!.style.height).toBe(`${LINES * LINE_PX}px`);
    expect(rows()[5].style.top).toBe(`${5 * LINE_PX}px`);
    expect(rows()[5].getAttribute("aria-posinset")).toBe("6");
    expect(rows()[5].getAttribute("aria-setsize")).toBe(`${LINES}`);

    expect(await reread()).toEqual([]);

    library.setlists[0].entries[7].notes = "segue";
    expect(await reread()).toEqual(["Song 7"]);
    // A line out of view changed: nothing is drawn.
    library.setlists[0].entries[700].notes = "encore";
    expect(await reread()).toEqual([]);

    const [moved] = library.setlists[0].entries.splice(5, 1);
    library.setlists[0].entries.splice(8, 0, moved);
    expect((await reread()).sort()).toEqual(["Song 5", "Song 6", "Song 7", "Song 8"]);

    snap = { ...snap, index: 1, song: library.setlists[0].entries[1].song };
    expect((await reread()).sort()).toEqual(["Song 0", "Song 1"]);

    // The play head moving draws no line at all.
    drawnLines.length = 0;
    await act(async () => {
      useEngine.setState({ snapshot: { ...useEngine.getState().snapshot!, position: 96000 } });
      await settle();
    });
    expect(drawnLines).toEqual([]);
  }, 60_000);

  it("draws the last lines once the set is scrolled down to them, each at its place and with its length", async () => {
    await drawEditor();
    expect(titles()).not.toContain(`Song ${LINES - 1}`);
    await scrollTo(LINES * LINE_PX - 768);
    const last = rows().at(-1)!;
    expect(last.querySelector("[data-testid=line-title]")?.textContent).toBe(`Song ${LINES - 1}`);
    expect(last.style.top).toBe(`${(LINES - 1) * LINE_PX}px`);
    expect(last.getAttribute("aria-posinset")).toBe(`${LINES}`);
    // Song 999 is 180 + 999 % 60 = 219 seconds long.
    expect(last.textContent).toContain("3:39");
    // The lines far above are no longer drawn: a screenful above the view and no more.
    expect(titles()).not.toContain("Song 0");
    expect(rows().length).toBeLessThan(50);
  }, 60_000);

  it("keeps the line holding the keyboard drawn when the set is scrolled away from it", async () => {
    await drawEditor();
    const note = rows()[3].querySelector<HTMLInputElement>("input[aria-label='Notes for Song 3']")!;
    await act(async () => note.focus());
    await scrollTo(500 * LINE_PX);
    expect(titles()).toContain("Song 3");
    expect(titles()).toContain("Song 500");
    expect(document.activeElement).toBe(note);
    // Once it lets the keyboard go, it goes like any other line out of view.
    await act(async () => note.blur());
    await scrollTo(500 * LINE_PX + 1);
    expect(titles()).not.toContain("Song 3");
  }, 60_000);
});
