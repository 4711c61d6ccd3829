// @vitest-environment happy-dom
// The section strip on the preview backend's sample song: the parts, a press that plays from
// one, and the marker editor's rules for what it sends.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { SongSections } from "./SongSections";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useSectionRequest } from "../store/sections";
import { setEngineBridge } from "../lib/ipc";
import { NO_ENGINE } from "../lib/preview";
import { settle } from "../test/bridge";
import { drawingPerTest, keyOn, named, press, typeInto } from "../test/dom";
import { recordingPreview, type RecordingBridge } from "../test/preview";
import { memoryStorage, useStorage } from "../test/storage";

const R = 48000;
let core: RecordingBridge;
let disconnect: (() => void) | null = null;

beforeEach(async () => {
  useStorage(memoryStorage());
  core = recordingPreview();
  setEngineBridge(core.bridge);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  useSectionRequest.setState({ requested: null });
});

afterEach(() => {
  disconnect?.();
  disconnect = null;
});

const dom = drawingPerTest();
const get = (name: string | RegExp, selector?: string) => named(dom.host, name, selector);
const editor = () => dom.host.querySelector("form");

async function draw() {
  await act(async () => {
    disconnect = await useEngine.getState().connect();
    dom.root.render(<SongSections />);
    await settle();
  });
  core.calls.length = 0;
}

/** Moves the play head as the core would, and lets the strip follow. */
async function playHeadAt(seconds: number) {
  await act(async () => {
    await core.bridge.seek(seconds * R);
    await settle();
  });
}

describe("the section strip", () => {
  it("draws the loaded song's parts, what is playing and what comes next", async () => {
    await draw();
    const strip = get("Sections of Midnight Drive")!;
    expect([...strip.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))).toEqual([
      "Take it from Intro, at 0:00",
      "Take it from Verse 1, at 0:16",
      "Take it from Chorus, at 0:48",
      "Take it from Verse 2, at 1:20",
      "Take it from Chorus 2, at 1:52",
      "Take it from Solo, at 2:24",
      "Take it from Bridge, at 2:56",
      "Take it from Ending, at 3:28",
    ]);
    expect(get("Playing now")?.textContent).toBe("NowIntro0:16 left");
    expect(get("Coming up")?.textContent).toBe("Coming upVerse 1");
    expect(dom.host.textContent).toContain("Press a part to play from it");
    await playHeadAt(50);
    expect(get("Playing now")?.textContent).toBe("NowChorus0:30 left");
    expect(strip.querySelector("[aria-current=true]")?.getAttribute("title")).toBe("Chorus — 0:48. Starts the song here.");
  });

  it("plays from a part's first frame, and shows a refusal in its slot until dismissed", async () => {
    await draw();
    await press(get("Take it from Chorus 2, at 1:52"));
    expect(core.argsOf("playFrom")).toEqual([["song-1", 112 * R]]);
    const alert = dom.host.querySelector("[role=alert]")!;
    expect(alert.textContent).toBe(NO_ENGINE);
    await press(named(alert, "Dismiss"));
    expect(dom.host.querySelector("[role=alert]")).toBeNull();
  });

  it("draws a song without markers as one part, Start, and says how to add them", async () => {
    await draw();
    await act(async () => {
      await useEngine.getState().dispatch({ type: "SelectSongAt", index: 1 });
      await settle();
    });
    const strip = get("Sections of Open Road")!;
    expect([...strip.querySelectorAll("button")].map((b) => [b.getAttribute("aria-label"), b.getAttribute("title")])).toEqual([
      ["Take it from Start", "Start — 0:00. Starts the song here."],
    ]);
    expect(dom.host.textContent).toContain("No markers yet — press Add marker, or M, as each part begins");
  });

  it("draws the parts when the library comes after the song's length is known", async () => {
    await draw();
    await act(async () => {
      await useEngine.getState().dispatch({ type: "SelectSongAt", index: 1 });
      await settle();
    });
    // Drawn afresh before the library is read.
    const library = useLibrary.getState().library;
    act(() => dom.root.render(<></>));
    act(() => useLibrary.setState({ library: null }));
    act(() => dom.root.render(<SongSections />));
    expect(dom.host.textContent).toContain("No song selected");
    act(() => useLibrary.setState({ library }));
    expect([...get("Sections of Open Road")!.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))).toEqual([
      "Take it from Start",
    ]);
    expect(get("Playing now")?.textContent).toContain("Start");
  });

  it("moves the play head on the song's half seconds and whole pixels of the strip, and only when it moves one", async () => {
    const real = globalThis.ResizeObserver;
    globalThis.ResizeObserver = class {
      constructor(private readonly report: ResizeObserverCallback) {}
      observe() {
        this.report([{ contentRect: { width: 1000 } } as ResizeObserverEntry], this as unknown as ResizeObserver);
      }
      unobserve() {}
      disconnect() {}
    };
    try {
      await draw();
      await act(async () => {
        await useEngine.getState().dispatch({ type: "SelectSongAt", index: 1 });
        await settle();
      });
      const head = dom.host.querySelector<HTMLElement>("[data-testid=section-head]")!;
      const at = () => parseFloat(/translateX\(([-\d.e]+)%\)/.exec(head.style.transform)![1]) * 10;
      const length = useEngine.getState().snapshot!.duration;
      const pixel = (frames: number) => Math.round((frames / length) * 1000);
      await playHeadAt(60);
      expect(at()).toBeCloseTo(pixel(60 * R), 6);
      const drawn = head.style.transform;
      await act(async () => {
        await core.bridge.seek(60 * R + Math.floor(length / 4000));
        await settle();
      });
      expect(head.style.transform).toBe(drawn);
      // Pixels further, but within the same half second: not drawn until the half second is.
      expect(pixel(60 * R + R / 2 - 1)).toBeGreaterThan(pixel(60 * R));
      await act(async () => {
        await core.bridge.seek(60 * R + R / 2 - 1);
        await settle();
      });
      expect(head.style.transform).toBe(drawn);
      await act(async () => {
        await core.bridge.seek(60 * R + R / 2);
        await settle();
      });
      expect(at()).toBeCloseTo(pixel(60 * R + R / 2), 6);
      await playHeadAt(61);
      expect(at()).toBeCloseTo(pixel(61 * R), 6);
      expect(at()).not.toBeCloseTo(pixel(60 * R), 6);
    } finally {
      globalThis.ResizeObserver = real;
    }
  });

  it("keeps its frame with no song loaded", async () => {
    await core.bridge.setlistSelect("setlist-1");
    await core.bridge.setlistDelete("setlist-1");
    await core.bridge.setlistDelete("setlist-2");
    await draw();
    expect(dom.host.textContent).toBe("SectionsNo song selected");
    expect(dom.host.querySelector(".border-dashed")).not.toBeNull();
  });
});

describe("the marker editor", () => {
  it("adds a marker at the play head, guessing the part, with the label as typed", async () => {
    await draw();
    await playHeadAt(100);
    await press(get("Add section marker"));
    expect(editor()?.getAttribute("aria-label")).toBe("New section marker");
    expect((get("Marker time") as HTMLInputElement).value).toBe("1:40.0");
    expect((get("Marker part") as HTMLSelectElement).value).toBe("verse");
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Marker name");
    await typeInto(get("Marker part"), "chorus");
    expect(get("Marker name")?.getAttribute("placeholder")).toBe("Chorus");
    await typeInto(get("Marker name"), "Big chorus ");
    await press(get("Done"));
    expect(core.argsOf("songMarkerAdd")).toEqual([["song-1", 100 * R, "chorus", "Big chorus "]]);
    expect(editor()).toBeNull();
    expect(get("Take it from Big chorus, at 1:40")).not.toBeNull();
  });

  it("guesses an intro in the song's first second", async () => {
    await draw();
    await playHeadAt(0.5);
    await press(get("Add section marker"));
    expect((get("Marker part") as HTMLSelectElement).value).toBe("intro");
  });

  it("refuses a time it cannot read and keeps the editor open; typing clears the refusal", async () => {
    await draw();
    await press(get("Add section marker"));
    await typeInto(get("Marker time"), "1:75");
    await press(get("Done"));
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe("Type a time like 1:23.4");
    expect(get("Marker time")?.getAttribute("aria-invalid")).toBe("true");
    expect(core.argsOf("songMarkerAdd")).toEqual([]);
    await typeInto(get("Marker time"), "1:15");
    expect(dom.host.querySelector("[role=alert]")).toBeNull();
    await keyOn(get("Marker time"), "Enter");
    await act(async () => get("Done")?.closest("form")?.requestSubmit());
    expect(core.argsOf("songMarkerAdd")).toEqual([["song-1", 75 * R, "intro", ""]]);
  });

  it("holds a time past the end to the song's length", async () => {
    await draw();
    await press(get("Add section marker"));
    await typeInto(get("Marker time"), "9:00");
    await act(async () => editor()!.requestSubmit());
    expect(core.argsOf("songMarkerAdd")).toEqual([["song-1", Math.round(232.5 * R), "intro", ""]]);
  });

  it("sends only what changed on an existing marker: the label, then the place", async () => {
    await draw();
    await press(get("Manage section markers"));
    expect(get("Manage section markers")?.getAttribute("aria-pressed")).toBe("true");
    await press(get("Change Verse 1, at 0:16"));
    expect(editor()?.getAttribute("aria-label")).toBe("Change section marker");
    await act(async () => editor()!.requestSubmit());
    expect(core.calls.filter(([op]) => op.startsWith("songMarker"))).toEqual([]);

    await press(get("Change Verse 1, at 0:16"));
    await typeInto(get("Marker name"), "First verse");
    await act(async () => editor()!.requestSubmit());
    await press(get("Change First verse, at 0:16"));
    await typeInto(get("Marker time"), "0:20");
    await act(async () => editor()!.requestSubmit());
    await settle();
    expect(core.calls.filter(([op]) => op.startsWith("songMarker"))).toEqual([
      ["songMarkerEdit", ["song-1", "marker-2", "verse", "First verse"]],
      ["songMarkerMove", ["song-1", "marker-2", 20 * R]],
    ]);
  });

  it("deletes a marker at once, and Escape closes without saving", async () => {
    await draw();
    await press(get("Manage section markers"));
    await press(get("Change Solo, at 2:24"));
    await typeInto(get("Marker name"), "changed");
    await keyOn(get("Marker name"), "Escape");
    expect(editor()).toBeNull();
    await press(get("Change Solo, at 2:24"));
    await press(get("Delete marker"));
    expect(core.calls.filter(([op]) => op.startsWith("songMarker"))).toEqual([["songMarkerRemove", ["song-1", "marker-6"]]]);
    expect(get("Change Solo, at 2:24")).toBeNull();
  });

  it("sets the time to the play head", async () => {
    await draw();
    await press(get("Add section marker"));
    await playHeadAt(83.75);
    await press(get("Set the marker to the play head"));
    expect((get("Marker time") as HTMLInputElement).value).toBe("1:23.8");
  });

  it("takes the add-marker key's request for the loaded song, and drops one for another song", async () => {
    await draw();
    await act(async () => useSectionRequest.getState().request("song-2", 5 * R));
    expect(useSectionRequest.getState().requested).toBeNull();
    expect(editor()).toBeNull();
    await act(async () => useSectionRequest.getState().request("song-1", 30 * R));
    expect(useSectionRequest.getState().requested).toBeNull();
    expect((get("Marker time") as HTMLInputElement).value).toBe("0:30.0");
  });

  it("closes an editor without writing when another song is loaded", async () => {
    await draw();
    await press(get("Add section marker"));
    await typeInto(get("Marker name"), "never sent");
    await act(async () => {
      await useEngine.getState().dispatch({ type: "NextSong" });
      await settle();
    });
    expect(editor()).toBeNull();
    expect(core.argsOf("songMarkerAdd")).toEqual([]);
  });
});
