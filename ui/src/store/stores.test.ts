import { beforeEach, describe, expect, it, vi } from "vitest";
import { useSettings } from "./settings";
import { useDevices, touchesDevices } from "./devices";
import { interfaceName, useOutputs } from "./outputs";
import { useControllers } from "./controllers";
import { NOT_SAVED_REREAD_MS, useLibrary } from "./library";
import { useEngine } from "./engine";
import { createBrowserBridge, setEngineBridge } from "../lib/ipc";
import { scriptedBridge, emptyLibrary, settle } from "../test/bridge";
import { memoryStorage, useStorage } from "../test/storage";
import type { AppSettings, EventEnvelope } from "../types/contracts";

const envelope = (event: Record<string, unknown>) => ({ sequence: 0, at: 0, event }) as unknown as EventEnvelope;

beforeEach(() => {
  useStorage(memoryStorage());
  for (const store of [useSettings, useDevices, useOutputs, useControllers, useLibrary, useEngine] as const) {
    (store as { setState: (s: unknown, r: boolean) => void }).setState(store.getInitialState(), true);
  }
});

describe("settings", () => {
  it("draws a change at once, then takes what the core stored", async () => {
    let answer: (s: AppSettings) => void = () => {};
    setEngineBridge(scriptedBridge({ setTheme: () => new Promise((r) => (answer = r)) }));
    const pending = useSettings.getState().setTheme("light");
    expect(useSettings.getState().theme).toBe("light");
    expect(localStorage.getItem("teska.theme")).toBe("light");
    answer({ theme: "color", keybindings: {} });
    await pending;
    expect(useSettings.getState().theme).toBe("color");
    expect(localStorage.getItem("teska.theme")).toBe("color");
  });

  it("keeps a change the core could not take, for the window's life", async () => {
    setEngineBridge(scriptedBridge({ setKeybinding: () => Promise.reject("gone") }));
    await useSettings.getState().setKeybinding("nextSong", "J");
    expect(useSettings.getState().bindingFor("nextSong")).toBe("J");
    expect(JSON.parse(localStorage.getItem("teska.keybindings")!)).toEqual({ nextSong: "J" });
  });

  it("resets every binding at once, before the core answers", async () => {
    useSettings.setState({ keybindings: { nextSong: "J", playPause: "P" } });
    setEngineBridge(scriptedBridge({ resetKeybindings: () => new Promise(() => {}) }));
    void useSettings.getState().resetKeybindings();
    expect(useSettings.getState().keybindings).toEqual({});
    expect(localStorage.getItem("teska.keybindings")).toBe("{}");
    expect(useSettings.getState().bindingFor("nextSong")).toBe("Down");
  });

  it.each([
    ["playPause", "Space"],
    ["toggleMetronome", "C"],
    ["notAnAction", ""],
    // Names every plain object answers to, which are no actions either.
    ["toString", ""],
    ["constructor", ""],
    ["__proto__", ""],
    ["hasOwnProperty", ""],
  ])("bindingFor %s is %s", (action, binding) => {
    expect(useSettings.getState().bindingFor(action)).toBe(binding);
  });

  it("a failed read keeps the cached settings and says nothing", async () => {
    useSettings.setState({ theme: "light" });
    setEngineBridge(scriptedBridge({ appSettings: () => Promise.reject("no") }));
    await expect(useSettings.getState().refresh()).resolves.toBeUndefined();
    expect(useSettings.getState().theme).toBe("light");
  });
});

describe("devices: send outcomes", () => {
  const failed = (deviceId: string, reason: string, signalId: string | null = "sig") =>
    useDevices.getState().observe(envelope({ type: "DeviceSignalFailed", deviceId, signalId, reason }));
  const sent = (deviceId: string, acknowledged = false) =>
    useDevices.getState().observe(envelope({ type: "DeviceSignalSent", deviceId, signalId: "sig", acknowledged }));

  it("counts the same failure up instead of flickering it", () => {
    for (let i = 0; i < 3; i++) failed("A", "MASK wasn't found nearby; is it switched on?");
    expect(useDevices.getState().lastFailure).toEqual({ deviceId: "A", reason: "MASK wasn't found nearby; is it switched on?", count: 3 });
  });

  it("a success clears only its own device's notice", () => {
    failed("A", "off");
    failed("B", "off");
    expect(useDevices.getState().lastFailure).toEqual({ deviceId: "B", reason: "off", count: 1 });
    sent("A");
    expect(useDevices.getState().lastFailure?.deviceId).toBe("B");
    sent("B", true);
    expect(useDevices.getState().lastFailure).toBeNull();
    expect(useDevices.getState().outcomes.sig).toEqual({ ok: true, text: "acknowledged" });
  });

  it("a failure without a signal leaves the outcomes alone", () => {
    failed("A", "off", null);
    expect(useDevices.getState().outcomes).toEqual({});
    expect(useDevices.getState().lastFailure?.count).toBe(1);
  });

  it.each([
    ["DevicesChanged", true],
    ["DeviceSignalSent", true],
    ["ProjectChanged", true],
    ["PlaybackPositionChanged", false],
    ["TimelineCueReached", false],
  ])("%s touches the devices: %s", (type, touches) => {
    expect(touchesDevices(envelope({ type }))).toBe(touches);
  });

  it("an edit refused in Show Mode leaves its text and the devices as the core holds them", async () => {
    const bridge = scriptedBridge({ deviceForget: () => Promise.reject("remove a Bluetooth device is locked because Show Mode is active") });
    setEngineBridge(bridge);
    await useDevices.getState().forget("A");
    expect(useDevices.getState().error).toBe("remove a Bluetooth device is locked because Show Mode is active");
    expect(bridge.count("devices")).toBe(1);
  });
});

describe("outputs: the interfaces' names", () => {
  it("keep the name of an interface after the lists stop naming it; one never listed keeps its id", async () => {
    const answer = await createBrowserBridge().outputs();
    const listed = { ...answer, devices: [{ id: "alsa_output.usb-UMC204HD", name: "UMC204HD 192k", outputChannels: 4, defaultSampleRate: 48000, isDefault: false }] };
    let current = listed;
    setEngineBridge(scriptedBridge({ outputs: async () => current }));
    await useOutputs.getState().refresh();
    current = { ...answer, devices: [] };
    await useOutputs.getState().refresh();
    const names = useOutputs.getState().names;
    expect(interfaceName(names, "alsa_output.usb-UMC204HD")).toBe("UMC204HD 192k");
    expect(interfaceName(names, "alsa_output.never-seen")).toBe("alsa_output.never-seen");
    expect(interfaceName(names, "toString")).toBe("toString");
  });
});

describe("outputs: a refusal outlives the page's reads", () => {
  it("until dismissed or a change succeeds; a failed read goes with the next good one", async () => {
    let setFails = true;
    let readFails = false;
    const answer = await createBrowserBridge().outputs();
    setEngineBridge(
      scriptedBridge({
        setMixOutput: async () => (setFails ? Promise.reject("route mix is locked because Show Mode is active") : null),
        outputs: async () => (readFails ? Promise.reject("gone") : answer),
      }),
    );
    const s = () => useOutputs.getState();
    await s().assign("pa", "umc", [1, 2]);
    await s().refresh();
    await s().refresh();
    expect(s().error).toBe("route mix is locked because Show Mode is active");
    setFails = false;
    await s().assign("pa", "umc", [1, 2]);
    expect(s().error).toBeNull();
    readFails = true;
    await s().refresh();
    expect(s()).toMatchObject({ error: "gone", readFailed: true });
    readFails = false;
    await s().refresh();
    expect(s().error).toBeNull();
  });
});

describe("controllers", () => {
  it("a refused two-press change stays shown after the read that follows it, which restores the stored value", async () => {
    const bridge = scriptedBridge({
      controllerSetConfirmPanic: () => Promise.reject("change the panic confirmation is locked because Show Mode is active"),
      controllerConfirmPanic: async () => false,
    });
    setEngineBridge(bridge);
    useControllers.setState({ confirmPanic: false });
    await useControllers.getState().setConfirmPanic(true);
    expect(useControllers.getState()).toMatchObject({ confirmPanic: false, error: "change the panic confirmation is locked because Show Mode is active" });
    await useControllers.getState().refresh();
    expect(useControllers.getState().error).toBeNull();
  });

  it("a rejected learn start changes nothing and reads nothing", async () => {
    const bridge = scriptedBridge({ controllerLearnStart: () => Promise.reject("invalid args") });
    setEngineBridge(bridge);
    const before = useControllers.getState();
    await expect(useControllers.getState().startLearn({ type: "Play" })).rejects.toBe("invalid args");
    expect(useControllers.getState()).toBe(before);
    expect(bridge.count("controllerMapping")).toBe(0);
  });
});

describe("library", () => {
  it("a new setlist while a song plays: created, its select refused with the transport's text", async () => {
    const bridge = scriptedBridge({
      setlistCreate: async () => "sl-new",
      setlistSelect: () => Promise.reject("load_setlist is not valid while playing"),
    });
    setEngineBridge(bridge);
    expect(await useLibrary.getState().createSetlist("Encore")).toBe("sl-new");
    expect(useLibrary.getState().error).toBe("load_setlist is not valid while playing");
  });

  it("a cancelled export or import leaves every report and the error line as they were", async () => {
    setEngineBridge(scriptedBridge({ setlistExport: async () => null, setlistImport: async () => null }));
    const report = { file: "a.teskaset", songs: 1, missing: 0, skipped: [] };
    useLibrary.setState({ exported: report, error: "earlier" });
    await useLibrary.getState().exportSetlist("sl-1");
    await useLibrary.getState().importSetlist();
    expect(useLibrary.getState()).toMatchObject({ exported: report, setlistImported: null, error: "earlier", busy: false });
  });

  it("a failed add-files shows its text after the library is read again", async () => {
    const bridge = scriptedBridge({ setlistAddFiles: () => Promise.reject("the length could not be read"), librarySnapshot: async () => emptyLibrary() });
    setEngineBridge(bridge);
    await useLibrary.getState().addFiles("sl-1");
    expect(bridge.count("librarySnapshot")).toBe(1);
    expect(useLibrary.getState()).toMatchObject({ error: "the length could not be read", busy: false, library: emptyLibrary() });
  });

  it.each([
    ["add-files", () => useLibrary.getState().addFiles("sl-1"), "setlistAddFiles"],
    ["a role's audio", () => useLibrary.getState().importAudio("s-1", "click"), "songImportAudio"],
    ["a set", () => useLibrary.getState().importSetlist(), "setlistImport"],
    ["the idle audio", () => useLibrary.getState().importIdleAudio(), "idleAudioImport"],
    ["subtitles", () => useLibrary.getState().saveSubtitles("s-1", []), "songSaveSubtitles"],
  ] as const)("%s the disk did not take: the line stays while the core lists it, then goes", async (_, run, op) => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const text = "Intro.wav could not be added: the disk is full";
    let lasting = [text];
    const bridge = scriptedBridge({ [op]: () => Promise.reject(text), mediaNotSaved: async () => lasting });
    setEngineBridge(bridge);
    await run();
    await settle();
    expect(useLibrary.getState()).toMatchObject({ notSaved: text, error: text });
    await vi.advanceTimersByTimeAsync(NOT_SAVED_REREAD_MS * 2);
    await settle();
    expect(useLibrary.getState().notSaved).toBe(text);
    // The disk takes writes again: the next read finds it gone, the line goes, and so do the reads.
    lasting = [];
    await vi.advanceTimersByTimeAsync(NOT_SAVED_REREAD_MS);
    await settle();
    expect(useLibrary.getState()).toMatchObject({ notSaved: null, error: null });
    const reads = bridge.count("mediaNotSaved");
    await vi.advanceTimersByTimeAsync(NOT_SAVED_REREAD_MS * 3);
    expect(bridge.count("mediaNotSaved")).toBe(reads);
    vi.useRealTimers();
  });

  it("the not-saved line goes when dismissed, and a failure the disk did not cause never becomes one", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const full = "Intro.wav could not be added: the disk is full";
    const bridge = scriptedBridge({
      setlistAddFiles: () => Promise.reject(full),
      setlistRename: () => Promise.reject("rename setlist is locked because Show Mode is active"),
      mediaNotSaved: async () => [full],
    });
    setEngineBridge(bridge);
    await useLibrary.getState().addFiles("sl-1");
    await settle();
    expect(useLibrary.getState().notSaved).toBe(full);
    useLibrary.getState().dismissNotSaved();
    expect(useLibrary.getState()).toMatchObject({ notSaved: null, error: null });
    const reads = bridge.count("mediaNotSaved");
    await vi.advanceTimersByTimeAsync(NOT_SAVED_REREAD_MS * 3);
    expect(bridge.count("mediaNotSaved")).toBe(reads);

    await useLibrary.getState().renameSetlist("sl-1", "x");
    await settle();
    expect(useLibrary.getState()).toMatchObject({ notSaved: null, error: "rename setlist is locked because Show Mode is active" });
    vi.useRealTimers();
  });

  it("a burst of changes while the library is read costs one more read, answered in order, which an edit's own read waits for", async () => {
    // The core holds each answer until released, as a large library answers while the page is busy.
    const held: Array<() => void> = [];
    let version = 0;
    const bridge = scriptedBridge({
      librarySnapshot: () => {
        const answer = { ...emptyLibrary(), idleAudioLevel: version };
        return new Promise((resolve) => held.push(() => resolve(answer)));
      },
      setlistRename: async () => {
        version = 7;
      },
    });
    setEngineBridge(bridge);
    const first = useLibrary.getState().refresh();
    // Five changes announced while the first read is on the wire, then an edit whose read follows.
    const asked = Array.from({ length: 5 }, () => useLibrary.getState().refresh());
    const renamed = useLibrary.getState().renameSetlist("sl-1", "Encore");
    await settle();
    expect(bridge.count("librarySnapshot")).toBe(1);
    held.shift()!();
    await settle();
    expect(bridge.count("librarySnapshot")).toBe(2);
    held.shift()!();
    await Promise.all([first, ...asked, renamed]);
    expect(bridge.count("librarySnapshot")).toBe(2);
    // The last answer is the newest, read after the edit.
    expect(useLibrary.getState().library?.idleAudioLevel).toBe(7);
  });

  it("a refused edit is not followed by a read", async () => {
    const bridge = scriptedBridge({ setlistRename: () => Promise.reject("rename setlist is locked because Show Mode is active") });
    setEngineBridge(bridge);
    await useLibrary.getState().renameSetlist("sl-1", "x");
    expect(bridge.count("librarySnapshot")).toBe(0);
    expect(useLibrary.getState().error).toBe("rename setlist is locked because Show Mode is active");
  });
});
