// @vitest-environment happy-dom
import { Profiler, act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ShowModeView } from "./ShowModeView";
import { BackstageView } from "./BackstageView";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useSaves } from "../store/saves";
import { setEngineBridge } from "../lib/ipc";
import { lineView, songView } from "../lib/sample";
import { emptyLibrary, fridaySet, scriptedBridge, settle, snapshotOf, type ScriptedBridge } from "../test/bridge";
import { drawingPerTest } from "../test/dom";
import type { LibraryView } from "../types/contracts";

const RATE = 48000;
const library: LibraryView = { ...emptyLibrary(), setlists: [fridaySet(620)] };

let bridge: ScriptedBridge;
let context: "playing" | "paused" = "playing";

// A show on the stage window with no video window open, connected afresh: each test starts from
// the stores' first state.
async function connectedTo(snapshot: () => ReturnType<typeof snapshotOf>, view: LibraryView) {
  bridge = scriptedBridge({
    snapshot: async () => snapshot(),
    librarySnapshot: async () => view,
    watchVideoOutput: async () => () => {},
    videoOutputSnapshot: async () => ({ separateWindow: true, open: false, display: null, enabled: false, displays: [] }),
  });
  setEngineBridge(bridge);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  await useEngine.getState().connect();
}

beforeEach(async () => {
  context = "playing";
  await connectedTo(() => snapshotOf({ context, mode: "show", showMode: true, duration: 200 * RATE }), library);
});

const dom = drawingPerTest();

async function drawn(view: React.ReactNode) {
  let commits = 0;
  await act(async () => {
    dom.root.render(
      <Profiler id="view" onRender={() => commits++}>
        {view}
      </Profiler>,
    );
    await settle();
  });
  return { commits: () => commits, reset: () => (commits = 0) };
}

async function positionEvents(count: number) {
  await act(async () => {
    for (let i = 1; i <= count; i++) {
      bridge.publish(i, { type: "PlaybackPositionChanged", songId: "s-1", position: i * 1600, duration: 200 * RATE });
    }
    await settle();
  });
}

describe("a moving play head", () => {
  it("redraws nothing of the Show view through React, and its figures follow", async () => {
    const profile = await drawn(<ShowModeView />);
    expect(dom.host.querySelector("[data-testid=show-title]")?.textContent).toBe("First Light");
    profile.reset();
    await positionEvents(30);
    expect(profile.commits()).toBe(0);
    // 30 × 1600 frames = 1 s in, of 200 s.
    expect(dom.host.querySelector("[data-testid=countdown]")?.textContent).toBe("\u22123:19");
    expect(dom.host.querySelector("[data-testid=position]")?.textContent).toBe("0:01 / 3:20");
    expect((dom.host.querySelector("[data-testid=progress-fill]") as HTMLElement).style.transform).toBe("scaleX(0.005)");
    expect(bridge.count("snapshot")).toBe(1);
  });

  it("redraws nothing of Backstage", async () => {
    const profile = await drawn(<BackstageView />);
    expect(dom.host.querySelector("[data-testid=backstage-status]")?.textContent).toBe("1 setlist · 3 songs in Friday Set · playing");
    profile.reset();
    await positionEvents(30);
    expect(profile.commits()).toBe(0);
  });

  it("a change the controls show does redraw them", async () => {
    const profile = await drawn(<ShowModeView />);
    profile.reset();
    context = "paused";
    await act(async () => {
      bridge.publish(1, { type: "PlaybackPaused", songId: "s-1", position: 4800 });
      await settle();
    });
    expect(profile.commits()).toBeGreaterThan(0);
    expect(dom.host.querySelector("[data-testid=state-pill]")?.textContent).toBe("paused");
    // The redraw and the play head's own writes agree on one text node.
    const countdown = dom.host.querySelector("[data-testid=countdown]")!;
    expect(countdown.childNodes.length).toBe(1);
    expect(countdown.textContent).toBe("\u22123:20");
    await positionEvents(3);
    expect(dom.host.querySelector("[data-testid=position]")?.textContent).toBe("0:00 / 3:20");
    await act(async () => {
      bridge.publish(4, { type: "PlaybackPositionChanged", songId: "s-1", position: 100 * RATE, duration: 200 * RATE });
      await settle();
    });
    expect(countdown.textContent).toBe("\u22121:40");
  });
});

describe("changes that could not be saved", () => {
  const unsaved = [
    { name: "Friday at the Roxy", reason: "the disk is full" },
    { name: "Saturday", reason: "the disk is full" },
  ];

  it("stay as an alert in Backstage with no dismiss, and go by themselves once written", async () => {
    await drawn(<BackstageView />);
    expect(dom.host.querySelector("[data-testid=unsaved-changes]")).toBeNull();
    await act(async () => useSaves.setState({ unsaved }));
    const alert = dom.host.querySelector("[data-testid=unsaved-changes]");
    expect(alert?.getAttribute("role")).toBe("alert");
    expect(alert?.textContent).toBe(
      "Changes to Friday at the Roxy and Saturday could not be saved: the disk is full. Nothing is lost: TESKA keeps the changes and saves them as soon as it can.",
    );
    expect(alert?.querySelector("button")).toBeNull();
    await act(async () => useSaves.setState({ unsaved: [] }));
    expect(dom.host.querySelector("[data-testid=unsaved-changes]")).toBeNull();
  });

  it("an import the disk did not take is one line with a dismiss, never said twice", async () => {
    await drawn(<BackstageView />);
    const text = "Intro.wav could not be added: the disk is full";
    await act(async () => useLibrary.setState({ notSaved: text, error: text }));
    const line = dom.host.querySelector("[data-testid=not-saved]");
    expect(line?.getAttribute("role")).toBe("alert");
    expect(line?.textContent).toBe(`${text}Dismiss`);
    expect(dom.host.querySelector("[data-testid=library-error]")).toBeNull();
    await act(async () => (line?.querySelector("button") as HTMLButtonElement).click());
    expect(dom.host.querySelector("[data-testid=not-saved]")).toBeNull();
    expect(dom.host.querySelector("[data-testid=library-error]")).toBeNull();
  });

  it("are one line on the stage that blocks none of its controls", async () => {
    await drawn(<ShowModeView />);
    await act(async () => useSaves.setState({ unsaved }));
    const line = dom.host.querySelector("[data-testid=stage-unsaved]");
    expect(line?.getAttribute("role")).toBe("status");
    expect(line?.textContent).toBe("Not saved yet: Friday at the Roxy and Saturday — the disk is full. Kept, and saved as soon as it can be.");
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
    for (const name of ["Pause", "Stop", "Panic"]) {
      const button = dom.host.querySelector(`button[aria-label="${name}"]`) as HTMLButtonElement | null;
      expect(button?.disabled, name).toBe(false);
    }
    await act(async () => useSaves.setState({ unsaved: [] }));
    expect(dom.host.querySelector("[data-testid=stage-unsaved]")).toBeNull();
  });
});

describe("a set of 1,000 lines on the stage", () => {
  const scrolledTo: number[] = [];
  const scrollTo = HTMLElement.prototype.scrollTo;
  beforeEach(async () => {
    const songs = Array.from({ length: 1000 }, (_, i) =>
      songView({ id: `s-${i}`, name: `Song ${i}`, artist: "", folder: `song-${i}`, audio: {}, missingRoles: [], durationSeconds: 200 }),
    );
    const big: LibraryView = {
      ...emptyLibrary(),
      songs,
      setlists: [{ id: "sl-1", name: "Long Night", notes: "", entries: songs.map((s, i) => lineView(`e-${i}`, s)), durationSeconds: null, isFavorites: false }],
    };
    await connectedTo(
      () => snapshotOf({ mode: "show", showMode: true, setlist: "sl-1", index: 700, song: "s-700", length: 1000 }),
      big,
    );
    scrolledTo.length = 0;
    HTMLElement.prototype.scrollTo = function (this: HTMLElement, to?: ScrollToOptions | number) {
      if (typeof to === "object" && to.top !== undefined) scrolledTo.push(to.top);
    } as typeof scrollTo;
  });
  afterEach(() => {
    HTMLElement.prototype.scrollTo = scrollTo;
  });

  it("draws the lines in view and the playing one, brought to the middle, each where it is in the set", async () => {
    await drawn(<ShowModeView />);
    const set = dom.host.querySelector<HTMLElement>("ol[aria-label=Setlist]")!;
    // A line is 56 pixels: the set keeps its whole height.
    expect(set.style.height).toBe(`${1000 * 56}px`);
    const current = set.querySelector<HTMLElement>("li[aria-current=true]")!;
    expect(current.textContent).toContain("Song 700");
    expect(current.getAttribute("aria-posinset")).toBe("701");
    expect(current.style.top).toBe(`${700 * 56}px`);
    expect(set.querySelectorAll("li").length).toBeLessThan(60);
    // Its middle in the middle of the view (no layout here: a view of no height).
    expect(scrolledTo.at(-1)).toBe(700 * 56 + 56 / 2);
  });
});
