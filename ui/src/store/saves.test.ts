import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useEngine } from "./engine";
import { UNSAVED_REREAD_MS, useSaves } from "./saves";
import { setEngineBridge } from "../lib/ipc";
import { scriptedBridge, settle } from "../test/bridge";
import type { UnsavedChange } from "../types/contracts";

let disconnects: Array<() => void> = [];
let unsaved: UnsavedChange[] = [];

async function connected(overrides = {}) {
  const bridge = scriptedBridge({ unsavedChanges: async () => unsaved, ...overrides });
  setEngineBridge(bridge);
  disconnects.push(await useEngine.getState().connect());
  await settle();
  return bridge;
}

beforeEach(() => {
  useEngine.setState(useEngine.getInitialState(), true);
  useSaves.setState(useSaves.getInitialState(), true);
  unsaved = [];
});
afterEach(async () => {
  for (const disconnect of disconnects) disconnect();
  disconnects = [];
  // Nothing left unsaved ends the timed reads before the next test.
  unsaved = [];
  await useSaves.getState().refresh();
  vi.useRealTimers();
});

describe("what could not be saved", () => {
  it.each([
    ["ProjectSaveFailed", 1],
    ["ProjectChanged", 1],
    ["ShowOpened", 1],
    ["SongSelected", 0],
    ["PlaybackPositionChanged", 0],
  ])("%s reads it again %i time(s)", async (type, reads) => {
    const bridge = await connected();
    expect(bridge.count("unsavedChanges")).toBe(1);
    bridge.publish(0, { type, reason: "could not save x: No space left on device (os error 28)" });
    await settle();
    expect(bridge.count("unsavedChanges")).toBe(1 + reads);
  });

  it("is read every second while anything waits, and no more once all is written", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const bridge = await connected();
    const after = async (ms: number) => {
      const before = bridge.count("unsavedChanges");
      await vi.advanceTimersByTimeAsync(ms);
      await settle();
      return bridge.count("unsavedChanges") - before;
    };
    expect(await after(UNSAVED_REREAD_MS * 3)).toBe(0);
    unsaved = [{ name: "Saturday", reason: "the disk is full" }];
    bridge.publish(0, { type: "ProjectSaveFailed", reason: "could not save saturday.json: No space left on device (os error 28)" });
    await settle();
    expect(useSaves.getState().unsaved).toEqual(unsaved);
    const held = useSaves.getState().unsaved;
    expect(await after(UNSAVED_REREAD_MS * 2)).toBe(2);
    expect(useSaves.getState().unsaved).toBe(held);  // the same answer redraws nothing
    // The core's catch-up wrote it: the next read finds nothing, and the reads stop.
    unsaved = [];
    expect(await after(UNSAVED_REREAD_MS)).toBe(1);
    expect(useSaves.getState().unsaved).toEqual([]);
    expect(await after(UNSAVED_REREAD_MS * 4)).toBe(0);
  });

  it("a read that fails keeps what was shown and says why", async () => {
    unsaved = [{ name: "Saturday", reason: "the disk is full" }];
    let fail = false;
    await connected({ unsavedChanges: async () => (fail ? Promise.reject("the core is not answering") : unsaved) });
    fail = true;
    await useSaves.getState().refresh();
    expect(useSaves.getState()).toMatchObject({ unsaved, error: "the core is not answering" });
    fail = false;
    unsaved = [];
    await useSaves.getState().refresh();
    expect(useSaves.getState()).toMatchObject({ unsaved: [], error: null });
  });
});
