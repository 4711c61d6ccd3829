// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { applyTheme, cachedTheme } from "./theme";
import { brokenStorage, memoryStorage, useStorage } from "../test/storage";
import type { Theme } from "../types/contracts";

describe("applyTheme", () => {
  it.each<[Theme, boolean, string | null]>([
    ["dark", false, null],
    ["light", false, "light"],
    ["color", false, "color"],
    ["light", true, null],
    ["color", true, "color"],
    ["dark", true, null],
  ])("%s with Show %s draws data-theme %s", (theme, show, attribute) => {
    const root = document.createElement("html");
    root.setAttribute("data-theme", "stale");
    applyTheme(theme, show, root);
    expect(root.getAttribute("data-theme")).toBe(attribute);
  });
});

describe("cachedTheme", () => {
  beforeEach(() => useStorage(memoryStorage()));
  it.each([
    ["light", "light"],
    ["color", "color"],
    ["Dark", null],
    ["blue", null],
  ])("a stored %s reads %s", (stored, theme) => {
    localStorage.setItem("teska.theme", stored);
    expect(cachedTheme()).toBe(theme);
  });
  it("reads nothing, and says nothing, from a switched-off storage", () => {
    useStorage(brokenStorage());
    expect(cachedTheme()).toBeNull();
  });
});
