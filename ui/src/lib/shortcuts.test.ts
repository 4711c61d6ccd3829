import { beforeEach, describe, expect, it } from "vitest";
import { bindingFromEvent, cacheKeybindings, cachedKeybindings, clashMessage, displayBinding, eventMatchesBinding, isBareModifier } from "./shortcuts";
import { brokenStorage, memoryStorage, useStorage } from "../test/storage";

const press = (key: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("bindingFromEvent", () => {
  it.each([
    [press("L", { shiftKey: true }), "Shift+L"],
    [press("l", { shiftKey: true, altKey: true, ctrlKey: true }), "Ctrl+Alt+Shift+L"],
    [press("k", { metaKey: true, ctrlKey: true }), "Ctrl+Cmd+K"],
    [press(" "), "Space"],
    [press("ArrowLeft"), "Left"],
    [press("ArrowDown"), "Down"],
    [press("Escape"), "Esc"],
    [press("F5"), "F5"],
    [press("PageDown"), "PageDown"],
    [press("m"), "M"],
  ])("%j is written %s", (event, binding) => {
    expect(bindingFromEvent(event)).toBe(binding);
    expect(eventMatchesBinding(event, binding)).toBe(true);
  });

  it("matches whole strings only: a modifier more is another binding", () => {
    expect(eventMatchesBinding(press("r", { shiftKey: true }), "R")).toBe(false);
    expect(eventMatchesBinding(press("r"), "")).toBe(false);
  });

  it("knows a bare modifier", () => {
    expect(["Shift", "Control", "Meta", "Alt", "a"].map((key) => isBareModifier({ key }))).toEqual([true, true, true, true, false]);
  });
});

describe("displayBinding", () => {
  it.each([
    ["Cmd+L", "Linux x86_64", "Ctrl+L"],
    ["Shift+L", "Linux x86_64", "Shift+L"],
    ["Shift+L", "MacIntel", "⇧L"],
    ["Cmd+Alt+K", "iPad", "⌘⌥K"],
  ])("%s on %s shows %s", (binding, platform, text) => {
    expect(displayBinding(binding, platform)).toBe(text);
  });
});

describe("the key-binding cache", () => {
  beforeEach(() => useStorage(memoryStorage()));

  it("keeps only string entries of a JSON object", () => {
    localStorage.setItem("teska.keybindings", JSON.stringify({ playPause: "P", restartTrack: 7, x: null }));
    expect(cachedKeybindings()).toEqual({ playPause: "P" });
  });

  it.each(["not json", "[1,2]", '"text"', "null"])("reads %s as no bindings", (stored) => {
    localStorage.setItem("teska.keybindings", stored);
    expect(cachedKeybindings()).toEqual({});
  });

  it("writes and reads back; a switched-off storage gives nothing and no error", () => {
    cacheKeybindings({ nextSong: "J" });
    expect(cachedKeybindings()).toEqual({ nextSong: "J" });
    useStorage(brokenStorage());
    expect(() => cacheKeybindings({ a: "B" })).not.toThrow();
    expect(cachedKeybindings()).toEqual({});
  });
});

describe("clashMessage", () => {
  it.each([
    [{}, null],
    [{ toggleMetronome: "Down" }, '"Next song" and "Click track" are both on Down — restoring the defaults sorts it out.'],
    [{ playPause: "Cmd+P", addMarker: "Cmd+P" }, '"Play / Pause" and "Add marker" are both on Ctrl+P — restoring the defaults sorts it out.'],
  ])("%j: %s", (custom, message) => {
    const bindings: Record<string, string> = custom;
    const defaults: Record<string, string> = { playPause: "Space", restartTrack: "R", seekBackward: "Left", seekForward: "Right", nextSong: "Down", previousSong: "Up", addMarker: "M", toggleMetronome: "C" };
    expect(clashMessage((a) => bindings[a] ?? defaults[a], "Linux x86_64")).toBe(message);
  });
});
