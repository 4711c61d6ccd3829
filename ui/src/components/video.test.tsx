// @vitest-environment happy-dom
// The video menu drawn over the outputs the core reports: the list of screens, the switch and the
// one sentence under them that says what will actually happen.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { VideoMenu } from "./VideoMenu";
import { setEngineBridge } from "../lib/ipc";
import { scriptedBridge, settle, type ScriptedBridge } from "../test/bridge";
import { drawingPerTest, named } from "../test/dom";
import { memoryStorage, useStorage } from "../test/storage";
import { useVideoOutput } from "../store/video";
import type { DisplayView, VideoOutputView } from "../types/contracts";

const BUILT_IN: DisplayView = { name: "Built-in", width: 1920, height: 1080, holdsControls: true };
const HDMI: DisplayView = { name: "HDMI-1", width: 1080, height: 1080, holdsControls: false };

/** The output the core holds, changed by the opens and closes the menu asks for. */
let output: VideoOutputView;
let bridge: ScriptedBridge;

beforeEach(() => {
  useStorage(memoryStorage());
  useVideoOutput.setState({ output: null, error: null });
  output = { separateWindow: true, open: false, display: null, enabled: false, displays: [BUILT_IN, HDMI] };
  bridge = scriptedBridge({
    videoOutputSnapshot: async () => structuredClone(output),
    videoOutputOpen: async (display: unknown) => {
      const there = output.displays.some((d) => d.name === display);
      output = { ...output, display: display as string, enabled: true, open: there };
      if (!there) throw `${display as string} is not connected`;
      return null;
    },
    videoOutputClose: async () => {
      output = { ...output, enabled: false, open: false };
      return null;
    },
  });
  setEngineBridge(bridge);
});

const dom = drawingPerTest();

const draw = () =>
  act(async () => {
    dom.root.render(<VideoMenu />);
    await settle();
  });
const acting = (work: () => void) =>
  act(async () => {
    work();
    await settle();
    await settle();
  });
const status = () => dom.host.querySelector('[data-testid="video-output-status"]')!.textContent;
const screens = () => [...dom.host.querySelectorAll<HTMLOptionElement>('select[aria-label="Screen"] option')].map((o) => o.textContent);
const picked = () => dom.host.querySelector<HTMLSelectElement>('select[aria-label="Screen"]')!.value;
const toggle = () => named<HTMLButtonElement>(dom.host, "Send video to the stage screen", "button");

describe("the video menu's screen sentences", () => {
  it("offers the screen that does not hold the controls, and opens full screen there", async () => {
    await draw();
    await acting(() => named<HTMLButtonElement>(dom.host, "Video", "button")!.click());
    expect(screens()).toEqual(["Built-in · 1920×1080 (this screen)", "HDMI-1 · 1080×1080"]);
    expect(picked()).toBe("HDMI-1");
    expect(status()).toBe("Off. Switch on to show the video full screen on HDMI-1.");
    await acting(() => toggle()!.click());
    expect(bridge.calls.filter((c) => c[0] === "videoOutputOpen")).toEqual([["videoOutputOpen", ["HDMI-1"]]]);
    expect(toggle()!.getAttribute("aria-checked")).toBe("true");
    expect(status()).toBe("On — showing full screen on HDMI-1. It opens by itself every time Show starts.");
    await acting(() => toggle()!.click());
    expect(status()).toBe("Off. Switch on to show the video full screen on HDMI-1.");
  });

  it("speaks of a preview window beside the controls on the controls' own screen", async () => {
    output = { ...output, displays: [BUILT_IN], display: "Built-in", enabled: true };
    await draw();
    expect(screens()).toEqual(["Built-in · 1920×1080 (this screen)"]);
    expect(status()).toBe("On — opens in a preview window beside the controls when Show starts.");
  });

  it("keeps a remembered screen that is unplugged, offered and named as not connected", async () => {
    output = { ...output, displays: [BUILT_IN], display: "HDMI-1", enabled: true };
    await draw();
    expect(screens()).toEqual(["Built-in · 1920×1080 (this screen)", "HDMI-1 (not connected)"]);
    expect(picked()).toBe("HDMI-1");
    expect(status()).toBe("HDMI-1 is not connected. Plug it in, or choose another screen.");
  });

  it("changes only the sentence when another screen is chosen while off, and moves the video while on", async () => {
    await draw();
    const list = () => dom.host.querySelector<HTMLSelectElement>('select[aria-label="Screen"]')!;
    await acting(() => {
      list().value = "Built-in";
      list().dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(status()).toBe("Off. Switch on to show the video in a preview window beside the controls.");
    expect(bridge.count("videoOutputOpen")).toBe(0);
    await acting(() => toggle()!.click());
    expect(status()).toBe("On — showing in a preview window beside the controls. It opens by itself every time Show starts.");
    await acting(() => {
      list().value = "HDMI-1";
      list().dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(bridge.calls.filter((c) => c[0] === "videoOutputOpen").map((c) => c[1][0])).toEqual(["Built-in", "HDMI-1"]);
    expect(status()).toBe("On — showing full screen on HDMI-1. It opens by itself every time Show starts.");
  });

  it("says when no screen was found, with no switch", async () => {
    output = { ...output, displays: [] };
    await draw();
    expect(dom.host.textContent).toContain("No screen was found.");
    expect(toggle()).toBeNull();
    expect(status()).toBe("");
  });

  it("tells a device that sends its own screen to HDMI how to put the video there", async () => {
    output = { ...output, separateWindow: false };
    await draw();
    expect(dom.host.textContent).toContain(
      "This device sends its own screen to HDMI. On the stage, press Video to put the video full screen here — the footswitch still drives the set.",
    );
    expect(dom.host.querySelector('[data-testid="video-output-status"]')).toBeNull();
  });
});
