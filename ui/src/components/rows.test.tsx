// @vitest-environment happy-dom
// A set of 200 lines over a library of 2,000 songs, read the way the core answers (a new value at
// every read): the editor draws again only the lines whose data changed. Each drawn line draws
// its song's level fader, so counting the faders drawn counts the lines drawn.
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

const LINES = 200;
const SONGS = 2000;

function bigLibrary(): LibraryView {
  const songs = Array.from({ length: SONGS }, (_, i) =>
    songView({ id: `s-${i}`, name: `Song ${i}`, artist: "The Band", folder: `song-${i}`, audio: {}, missingRoles: [], durationSeconds: 180 + (i % 60) }),
  );
  const entries = songs.slice(0, LINES).map((s, i) => lineView(`e-${i}`, s));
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

describe("a set of 200 lines in a library of 2,000 songs", () => {
  it("draws every line once, then only the lines whose data changed", async () => {
    await act(async () => {
      await useEngine.getState().connect();
      dom.root.render(<SetlistEditor />);
      await settle();
    });
    expect(dom.host.querySelectorAll("[data-entry]")).toHaveLength(LINES);
    expect(new Set(drawnLines).size).toBe(LINES);

    expect(await reread()).toEqual([]);

    library.setlists[0].entries[7].notes = "segue";
    expect(await reread()).toEqual(["Song 7"]);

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
    // Two hundred lines drawn in a simulated document take seconds on a busy machine.
  }, 60_000);
});
