// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { KeyboardShortcutsPanel } from "./KeyboardShortcutsPanel";
import { AppearancePanel } from "./AppearancePanel";
import { SetupMenu } from "./SetupMenu";
import { Button } from "./ui/button";
import { useSettings } from "../store/settings";
import { setEngineBridge } from "../lib/ipc";
import { scriptedBridge, settle } from "../test/bridge";
import { drawingPerTest } from "../test/dom";
import { memoryStorage, useStorage } from "../test/storage";
import type { AppSettings } from "../types/contracts";

beforeEach(() => {
  useStorage(memoryStorage());
  // The core stores what it is given and answers it back.
  let held: AppSettings = { theme: "dark", keybindings: {} };
  setEngineBridge(
    scriptedBridge({
      setKeybinding: async (action: unknown, binding: unknown) => {
        const k = { ...held.keybindings };
        if (binding === null) delete k[action as string];
        else k[action as string] = binding as string;
        return (held = { ...held, keybindings: k });
      },
      resetKeybindings: async () => (held = { ...held, keybindings: {} }),
      setTheme: async (theme: unknown) => (held = { ...held, theme: theme as AppSettings["theme"] }),
    }),
  );
  useSettings.setState({ theme: "dark", keybindings: {} });
});

const dom = drawingPerTest();

const draw = (node: React.ReactNode) => act(async () => dom.root.render(node));
const button = (name: string | RegExp) =>
  [...dom.host.querySelectorAll("button")].find((b) => (typeof name === "string" ? b.textContent === name || b.getAttribute("aria-label") === name : name.test(b.getAttribute("aria-label") ?? b.textContent ?? "")))!;
const press = (key: string, mods: KeyboardEventInit = {}) =>
  act(async () => {
    document.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods }));
    await settle();
  });
const click = (el: Element) =>
  act(async () => {
    (el as HTMLElement).click();
    await settle();
  });

describe("recording a key", () => {
  it("writes the press down with its modifiers, in the fixed order", async () => {
    await draw(<KeyboardShortcutsPanel />);
    await click(button(/^Next song:/));
    expect(dom.host.textContent).toContain("Press a key…");
    expect(dom.host.textContent).toContain("Press Esc to cancel.");
    await press("Shift");
    expect(dom.host.textContent).toContain("Press a key…");
    await press("l", { shiftKey: true, ctrlKey: true, altKey: true });
    expect(useSettings.getState().keybindings).toEqual({ nextSong: "Ctrl+Alt+Shift+L" });
    expect(button(/^Next song:/).textContent).toBe("Ctrl+Alt+Shift+L");
    expect(dom.host.textContent).not.toContain("Press Esc to cancel.");
  });

  it("refuses another action's key and keeps recording; its own key is no conflict", async () => {
    await draw(<KeyboardShortcutsPanel />);
    await click(button(/^Next song:/));
    await press(" ");
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe('Already used by "Play / Pause"');
    expect(dom.host.textContent).toContain("Press a key…");
    await press("ArrowDown");
    expect(useSettings.getState().keybindings).toEqual({ nextSong: "Down" });
    expect(dom.host.querySelector("[role=alert]")).toBeNull();
  });

  it("Escape records nothing and stops", async () => {
    await draw(<KeyboardShortcutsPanel />);
    await click(button(/^Click track:/));
    await press("Escape");
    expect(useSettings.getState().keybindings).toEqual({});
    expect(dom.host.textContent).not.toContain("Press a key…");
  });

  it("names a stored clash, and restoring the defaults takes it and the restore button away", async () => {
    useSettings.setState({ keybindings: { toggleMetronome: "Down" } });
    await draw(<KeyboardShortcutsPanel />);
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe(
      '"Next song" and "Click track" are both on Down — restoring the defaults sorts it out.',
    );
    await click(button("Restore every shortcut to its default"));
    expect(dom.host.querySelector("[role=alert]")).toBeNull();
    expect(button("Restore every shortcut to its default")).toBeUndefined();
  });
});

describe("the appearance page", () => {
  it("marks the chosen appearance in words as well as colour, and a press chooses", async () => {
    await draw(<AppearancePanel />);
    const radios = [...dom.host.querySelectorAll("[role=radio]")];
    expect(radios.map((r) => [r.textContent?.slice(0, 5), r.getAttribute("aria-checked")])).toEqual([
      ["DarkT", "true"],
      ["Light", "false"],
      ["Color", "false"],
    ]);
    await click(radios[1]);
    expect(useSettings.getState().theme).toBe("light");
    expect(dom.host.querySelector("h2")?.parentElement?.textContent).toBe("AppearanceLight");
  });
});

describe("shared controls", () => {
  it("a drop-down keeps what was typed in it across closing and reopening", async () => {
    await draw(
      <SetupMenu label="Video">
        <input aria-label="name" />
      </SetupMenu>,
    );
    const trigger = button("Video");
    await click(trigger);
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    const input = dom.host.querySelector("input")!;
    input.value = "kept";
    await press("Escape");
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
    expect((dom.host.querySelector("[role=menu]") as HTMLElement).hidden).toBe(true);
    await click(trigger);
    expect(dom.host.querySelector("input")!.value).toBe("kept");
    await act(async () => document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(trigger.getAttribute("aria-expanded")).toBe("false");
  });

  it("a disabled button takes no press", async () => {
    let pressed = 0;
    await draw(
      <Button disabled onClick={() => pressed++}>
        Go
      </Button>,
    );
    await click(button("Go"));
    expect(pressed).toBe(0);
    expect(button("Go").className).toContain("disabled:opacity-40");
  });
});
