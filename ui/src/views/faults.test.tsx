// @vitest-environment happy-dom
// Whatever the core answers, the window stays drawn: a failed or malformed answer to a read takes
// down at most the region that draws it, with its message, and the transport controls, Panic and
// the mode switch are always there and always work.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "../App";
import { RegionBoundary, WindowBoundary } from "../components/RegionBoundary";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useOutputs } from "../store/outputs";
import { useAbout } from "../store/about";
import { setEngineBridge, type EngineBridge } from "../lib/ipc";
import { fridaySet, emptyLibrary, scriptedBridge, settle, snapshotOf, type ScriptedBridge } from "../test/bridge";
import { drawingPerTest } from "../test/dom";

let bridge: ScriptedBridge;

beforeEach(() => {
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  useOutputs.setState(useOutputs.getInitialState(), true);
  useAbout.setState(useAbout.getInitialState(), true);
});

const dom = drawingPerTest();

const library = () => ({ ...emptyLibrary(), setlists: [fridaySet()] });
const named = (name: string) => dom.host.querySelector(`button[aria-label="${name}"]`) as HTMLButtonElement | null;
const buttonText = (text: string) => [...dom.host.querySelectorAll("button")].find((b) => b.textContent === text) ?? null;
const status = () => dom.host.querySelector("[role=status]")?.textContent ?? "";

async function drawApp(overrides: Partial<Record<keyof EngineBridge, unknown>>) {
  bridge = scriptedBridge(overrides);
  setEngineBridge(bridge);
  await act(async () => {
    dom.root.render(<App />);
    await settle();
    await settle();
  });
}

async function press(button: HTMLButtonElement | null) {
  expect(button).not.toBeNull();
  await act(async () => {
    button!.click();
    await settle();
  });
}

const dispatched = () => bridge.calls.filter(([op]) => op === "dispatch").map(([, args]) => (args[0] as { type: string }).type);

describe("a malformed answer to a read", () => {
  it.each<[string, unknown, string]>([
    ["null", null, "the answer is not an object"],
    ["{}", {}, "the answer.context is missing"],
    ["wrong types", { ...snapshotOf(), context: 3, tracks: "all" }, "the answer.context is not one of idle, playing, paused, finished"],
  ])("to engine_snapshot, %s: the status bar says why; Panic and the mode switch work", async (_case, answer, fault) => {
    await drawApp({ snapshot: async () => answer, librarySnapshot: async () => library() });
    expect(status()).toContain(`The answer to engine_snapshot cannot be read: ${fault}.`);
    expect(named("Panic")!.disabled).toBe(false);
    await press(named("Panic"));
    expect(dispatched()).toEqual(["Panic"]);
    await press(buttonText("Show"));
    expect(bridge.calls.some(([op, args]) => op === "setMode" && args[0] === "show")).toBe(true);
  });

  it("to engine_snapshot after a good one keeps the last good snapshot drawn", async () => {
    let answer: unknown = snapshotOf({ mode: "show", showMode: true, length: 3 });
    await drawApp({ snapshot: async () => answer, librarySnapshot: async () => library() });
    expect(dom.host.querySelector("[data-testid=show-title]")?.textContent).toBe("First Light");
    answer = { mode: 7 };
    await act(async () => {
      bridge.publish(5, { type: "ShowModeEntered" });
      await settle();
    });
    expect(dom.host.querySelector("[data-testid=show-title]")?.textContent).toBe("First Light");
    expect(status()).toContain("The answer to engine_snapshot cannot be read: the answer.context is missing.");
    await press(named("Panic"));
    expect(dispatched()).toEqual(["Panic"]);
    expect(buttonText("Back to Backstage")).not.toBeNull();
  });

  it.each<[string, unknown, string]>([
    ["{}", {}, "the answer.setlists is missing"],
    ["a list", [], "the answer is not an object"],
    ["a line without its title", { ...library(), setlists: [{ ...fridaySet(), entries: [{ id: "e-1", song: "s-1" }] }] }, "the answer.setlists[0].entries[0].title is missing"],
  ])("to library_snapshot, %s: Backstage and the stage say why, and the controls stay", async (_case, answer, fault) => {
    const text = `The answer to library_snapshot cannot be read: ${fault}.`;
    await drawApp({ snapshot: async () => snapshotOf(), librarySnapshot: async () => answer });
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe(text);
    expect(named("Play")!.disabled).toBe(false);
    await press(buttonText("Show"));
    // The stage says it where the set would be.
    await act(async () => {
      useEngine.setState({ snapshot: snapshotOf({ mode: "show", showMode: true }) });
      await settle();
    });
    expect([...dom.host.querySelectorAll("[role=alert]")].map((a) => a.textContent)).toContain(text);
    expect(buttonText("Back to Backstage")).not.toBeNull();
    await press(named("Panic"));
    expect(dispatched()).toEqual(["Panic"]);
  });

  it("to outputs_snapshot leaves the window as it was", async () => {
    await drawApp({ snapshot: async () => snapshotOf(), librarySnapshot: async () => library(), outputs: async () => ({ devices: 3 }) });
    expect(useOutputs.getState().error).toBe("The answer to outputs_snapshot cannot be read: the answer.pa is missing.");
    expect(dom.host.querySelector("[data-testid=backstage-status]")?.textContent).toBe("1 setlist · 3 songs in Friday Set · idle");
    expect(named("Panic")).not.toBeNull();
  });
});

describe("a settings page", () => {
  const tab = (title: string) => [...dom.host.querySelectorAll("[role=tab]")].find((t) => t.textContent === title) as HTMLButtonElement;
  const page = () => dom.host.querySelector("[role=tabpanel]")?.textContent ?? "";

  it("whose read is answered with the wrong types keeps what it had; the window and Panic stay", async () => {
    await drawApp({ librarySnapshot: async () => library(), appInfo: async () => ({ version: { major: 1 }, shellVersion: 2 }) });
    await press(buttonText("Settings"));
    await press(tab("About"));
    expect(bridge.count("appInfo")).toBe(1);
    expect(page()).toContain("Version—");
    expect(dom.host.querySelector("[data-testid=region-fault]")).toBeNull();
    await press(named("Panic"));
    expect(dispatched()).toEqual(["Panic"]);
  });

  it("that cannot be drawn says why in its place; the menu, Close and the next page still work", async () => {
    // What the About page would have drawn from an unchecked answer: an object where its text goes.
    useAbout.setState({ info: { version: { major: 1 }, shellVersion: "2.50" } as never, refresh: async () => {} });
    await drawApp({ librarySnapshot: async () => library() });
    await press(buttonText("Settings"));
    await press(tab("About"));
    expect(dom.host.querySelector("[data-testid=region-fault]")?.textContent).toMatch(/^The About page could not be drawn: /);
    expect(dom.host.querySelector("[role=dialog]")).not.toBeNull();
    await press(tab("Appearance"));
    expect(dom.host.querySelector("[data-testid=region-fault]")).toBeNull();
    expect(page()).toContain("Appearance");
    await press(named("Close settings"));
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
    await press(named("Panic"));
    expect(dispatched()).toEqual(["Panic"]);
  });
});

function Boom({ text }: { text: string }): never {
  throw new Error(text);
}

describe("a region that cannot be drawn", () => {
  it("is replaced by its message while everything beside it stays; new data draws it again", async () => {
    const draw = (fail: boolean, retry: number) =>
      dom.root.render(
        <>
          <RegionBoundary name="The set" retry={retry}>
            {fail ? <Boom text="entries.map is not a function" /> : <p>the set</p>}
          </RegionBoundary>
          <button type="button">Panic</button>
        </>,
      );
    await act(async () => draw(true, 1));
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe("The set could not be drawn: entries.map is not a function");
    expect(buttonText("Panic")).not.toBeNull();
    await act(async () => draw(false, 1));
    expect(dom.host.textContent).not.toContain("the set");
    await act(async () => draw(false, 2));
    expect(dom.host.textContent).toContain("the set");
    expect(dom.host.querySelector("[role=alert]")).toBeNull();
  });

  it("even the whole view: Panic and the way between the modes are still offered and reach the core", async () => {
    bridge = scriptedBridge();
    setEngineBridge(bridge);
    await act(async () =>
      dom.root.render(
        <WindowBoundary mode="show">
          <Boom text="a view failed" />
        </WindowBoundary>,
      ),
    );
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe("The window could not be drawn: a view failed");
    await press(named("Panic"));
    expect(dispatched()).toEqual(["Panic"]);
    await press(buttonText("Back to Backstage"));
    expect(bridge.calls.filter(([op]) => op === "setMode").map(([, a]) => a[0])).toEqual(["backstage"]);
  });
});
