// @vitest-environment happy-dom
// The settings dialog with its pages: how it opens, closes and is walked with the keys; the
// outputs page's routing choices and its polling; the About page.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SettingsDialog } from "./SettingsDialog";
import { OutputsPanel } from "./OutputsPanel";
import { AboutPanel } from "./AboutPanel";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useOutputs } from "../store/outputs";
import { useAbout } from "../store/about";
import { useSettings } from "../store/settings";
import { setEngineBridge } from "../lib/ipc";
import { RELIST_EVERY_MS } from "../lib/outputs";
import { scriptedBridge, settle, snapshotOf } from "../test/bridge";
import { drawingPerTest, keyOn, named, press, typeInto } from "../test/dom";
import { recordingPreview, type RecordingBridge } from "../test/preview";
import { memoryStorage, useStorage } from "../test/storage";
import type { MixView, OutputsView, OutsideLevel } from "../types/contracts";

let core: RecordingBridge;

beforeEach(() => {
  useStorage(memoryStorage());
  core = recordingPreview();
  setEngineBridge(core.bridge);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  useOutputs.setState(useOutputs.getInitialState(), true);
  useAbout.setState({ info: null });
  useSettings.setState({ theme: "dark", keybindings: {} });
});

afterEach(() => {
  vi.useRealTimers();
});

const dom = drawingPerTest();
const get = (name: string | RegExp, selector?: string) => named(dom.host, name, selector);
const draw = (node: React.ReactNode) =>
  act(async () => {
    dom.root.render(node);
    await settle();
  });
const shown = () => dom.host.querySelector("[role=tabpanel]");
const focusedTab = () => (document.activeElement?.getAttribute("role") === "tab" ? document.activeElement.textContent : null);

describe("the settings dialog", () => {
  it("opens on Outputs with the focus on its tab, and lists six pages in two groups", async () => {
    await draw(<SettingsDialog />);
    const trigger = get("Settings", "button")!;
    expect(trigger.getAttribute("aria-haspopup")).toBe("dialog");
    await press(trigger);
    expect(trigger.getAttribute("aria-expanded")).toBe("true");
    expect(focusedTab()).toBe("Outputs");
    const menu = get("Settings pages")!;
    expect(menu.textContent).toBe("RigOutputsControllersBluetooth devicesApplicationAppearanceKeyboard ShortcutsAbout");
    expect([...menu.querySelectorAll("[role=tab]")].map((t) => [t.id, t.getAttribute("tabindex")])).toEqual([
      ["settings-tab-outputs", "0"],
      ["settings-tab-controllers", "-1"],
      ["settings-tab-bluetooth-devices", "-1"],
      ["settings-tab-appearance", "-1"],
      ["settings-tab-keyboard-shortcuts", "-1"],
      ["settings-tab-about", "-1"],
    ]);
    expect(shown()?.getAttribute("aria-labelledby")).toBe("settings-tab-outputs");
    expect(shown()?.querySelector("h2")?.textContent).toBe("Outputs");
  });

  it.each([
    ["ArrowUp", "Outputs", "About"],
    ["ArrowDown", "About", "Outputs"],
    ["ArrowDown", "Bluetooth devices", "Appearance"],
    ["ArrowUp", "Appearance", "Bluetooth devices"],
  ])("%s on %s shows %s, focused, and goes no further", async (key, from, to) => {
    const reachedPage = vi.fn();
    document.addEventListener("keydown", reachedPage);
    await draw(<SettingsDialog />);
    await press(get("Settings", "button"));
    await press(get(from, "[role=tab]"));
    const event = await keyOn(document.activeElement, key);
    document.removeEventListener("keydown", reachedPage);
    expect(focusedTab()).toBe(to);
    expect(get(to, "[role=tab]")?.getAttribute("aria-selected")).toBe("true");
    expect(event.defaultPrevented).toBe(true);
    // The main window's next-song and previous-song keys never see it.
    expect(reachedPage).not.toHaveBeenCalled();
  });

  it("closes on Escape and gives the focus back; reopens on the page last looked at", async () => {
    await draw(<SettingsDialog />);
    const trigger = get("Settings", "button")!;
    await press(trigger);
    await press(get("About", "[role=tab]"));
    await keyOn(document.body, "Escape");
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
    expect(document.activeElement).toBe(trigger);
    await press(trigger);
    expect(focusedTab()).toBe("About");
    expect(shown()?.querySelector("h2")?.textContent).toBe("About");
  });

  it("Escape while a shortcut is recorded ends the recording and leaves the dialog open", async () => {
    await draw(<SettingsDialog />);
    await press(get("Settings", "button"));
    await press(get("Keyboard Shortcuts", "[role=tab]"));
    await press(get(/^Next song:/));
    expect(dom.host.textContent).toContain("Press Esc to cancel.");
    await keyOn(document.body, "Escape");
    expect(dom.host.querySelector("[role=dialog]")).not.toBeNull();
    expect(dom.host.textContent).not.toContain("Press Esc to cancel.");
    await keyOn(document.body, "Escape");
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
  });

  it("closes as a press goes down on the dimming, never for one inside the dialog; the close button closes", async () => {
    await draw(<SettingsDialog />);
    await press(get("Settings", "button"));
    const dialog = dom.host.querySelector("[role=dialog]")!;
    await act(async () => dialog.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(dom.host.querySelector("[role=dialog]")).not.toBeNull();
    await act(async () => dialog.parentElement!.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
    await press(get("Settings", "button"));
    await press(get("Close settings"));
    expect(dom.host.querySelector("[role=dialog]")).toBeNull();
  });
});

describe("the outputs page", () => {
  const options = (name: string) => [...(get(name, "select") as HTMLSelectElement).options].map((o) => [o.text, o.selected]);

  it("opens on the sample rig: the PA heard, the monitors on outputs the interface does not have", async () => {
    await draw(<OutputsPanel />);
    expect(dom.host.querySelector("h2")?.parentElement?.textContent).toBe("Outputs3 interfaces");
    expect(get("PA is reachable")?.textContent).toBe("●");
    expect(get("The band monitors are routed to output 3, and this interface has 2", "[role=img]")?.textContent).toBe("○");
    expect(options("Band Monitors interface")).toEqual([
      ["Not routed", false],
      ["Built-in Output (2 outputs, default)", true],
      ["Rack Interface 20 (20 outputs)", false],
      ["Desk Interface 4 (4 outputs)", false],
    ]);
    // The stored pair stays visible, selected, beside what this interface offers.
    expect(options("Band Monitors output")).toEqual([
      ["Not routed", false],
      ["Outputs 1–2", false],
      ["Outputs 3–4", true],
    ]);
    expect(get("Band Monitors", "section")?.textContent).toContain("The band monitors are routed to output 3, and this interface has 2");
    expect(get("Where the sound is going")).toBeNull();
  });

  it("keeps a pair across interfaces that have it, takes the first otherwise, and clears on Not routed", async () => {
    await draw(<OutputsPanel />);
    await typeInto(get("Band Monitors interface"), "device:desk-4");
    await typeInto(get("Band Monitors interface"), "device:built-in");
    await typeInto(get("PA interface"), "device:rack-20");
    await typeInto(get("PA output"), "2");
    await typeInto(get("PA interface"), "device:desk-4");
    await typeInto(get("PA interface"), "");
    expect(core.calls.filter(([op]) => op === "setMixOutput" || op === "clearMixOutput")).toEqual([
      ["setMixOutput", ["monitors", "desk-4", [3, 4]]],
      ["setMixOutput", ["monitors", "built-in", [1, 2]]],
      ["setMixOutput", ["pa", "rack-20", [1, 2]]],
      ["setMixOutput", ["pa", "rack-20", [2, 3]]],
      ["setMixOutput", ["pa", "desk-4", [2, 3]]],
      ["clearMixOutput", ["pa"]],
    ]);
    expect(options("PA output")).toEqual([["Not routed", true]]);
    expect((get("PA output") as HTMLSelectElement).disabled).toBe(true);
  });

  it("switches a role into or out of the monitors", async () => {
    await draw(<OutputsPanel />);
    const click = get("Include Click in Monitors")!;
    expect([click.getAttribute("role"), click.getAttribute("aria-checked")]).toEqual(["switch", "true"]);
    await press(click);
    expect(core.argsOf("setMonitorInclude")).toEqual([["click", false]]);
    expect(get("Include Click in Monitors")?.getAttribute("aria-checked")).toBe("false");
  });

  it("shows the advice, and only the screen, on a tablet whose sound went to the television", async () => {
    setEngineBridge((core = recordingPreview("?audio=ipad-hdmi")).bridge);
    await draw(<OutputsPanel />);
    expect(get("Where the sound is going")?.textContent).toMatch(/^The iPad is sending its sound to LG TV/);
    expect(dom.host.querySelector("h2")?.parentElement?.textContent).toBe("Outputs1 interface");
  });

  const mix = (patch: Partial<MixView>): MixView => ({
    mix: "monitors",
    device: null,
    deviceName: null,
    connected: false,
    channels: [],
    reachable: false,
    problem: null,
    ...patch,
  });
  const away: OutputsView = {
    pa: mix({ mix: "pa" }),
    monitors: mix({ device: "umc204", channels: [3, 4], problem: "The band monitors are routed to umc204, which is not connected" }),
    monitorBacking: false,
    monitorClick: true,
    monitorGuide: true,
    stageLayout: null,
    advice: "No interface is showing four outputs.",
    devices: [],
    problems: [],
  };

  it("keeps a rig made at home visible where its interface is not plugged in", async () => {
    setEngineBridge(scriptedBridge({ outputs: async () => away }));
    await draw(<OutputsPanel />);
    expect(dom.host.querySelector("h2")?.parentElement?.textContent).toBe("Outputsno interface connected");
    expect(options("Band Monitors interface")).toEqual([
      ["Not routed", false],
      ["umc204 (not connected)", true],
    ]);
    expect(options("Band Monitors output")).toEqual([
      ["Not routed", false],
      ["Outputs 3–4", true],
    ]);
    expect((get("Band Monitors output") as HTMLSelectElement).disabled).toBe(true);
    expect(get("PA", "section")?.querySelector("[role=img]")?.getAttribute("aria-label")).toBe("not routed");
    expect(get("Where the sound is going")?.textContent).toBe("No interface is showing four outputs.");
  });

  it("lists the interfaces again every two seconds while it is drawn, and keeps a refusal until dismissed", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const refusal = "route mix is locked because Show Mode is active";
    const rig = scriptedBridge({
      outputs: async () => away,
      clearMixOutput: async () => Promise.reject(refusal),
    });
    setEngineBridge(rig);
    await draw(<OutputsPanel />);
    const reads = () => rig.count("outputs");
    expect(reads()).toBe(1);
    await typeInto(get("Band Monitors interface"), "");
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe(`${refusal}Dismiss`);
    const before = reads();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(RELIST_EVERY_MS * 2);
    });
    expect(reads()).toBe(before + 2);
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe(`${refusal}Dismiss`);
    await press(named(dom.host.querySelector("[role=alert]")!, "Dismiss"));
    expect(dom.host.querySelector("[role=alert]")).toBeNull();
    await act(async () => dom.root.render(null));
    const last = reads();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(RELIST_EVERY_MS * 3);
    });
    expect(reads()).toBe(last);
  });

  const muted = (output: string): OutsideLevel => ({ output, muted: true, volume: 0.8 });
  const down = (output: string, volume: number): OutsideLevel => ({ output, muted: false, volume });
  const mutedText = (output: string) => `The system mixer has muted TESKA — ${output}. Unmute it there: TESKA's own faders are the only level.`;
  const downText = (output: string, n: number) => `The system mixer has turned TESKA — ${output} down to ${n} %. Set it back to 100 % there.`;
  it.each<[string, OutsideLevel[], string[], string[]]>([
    ["the PA muted", [muted("PA")], [mutedText("PA")], []],
    ["the monitors turned down", [down("Monitors", 0.254)], [], [downText("Monitors", 25)]],
    ["one interface carrying both, turned down", [down("PA and Monitors", 0.4)], [downText("PA and Monitors", 40)], [downText("PA and Monitors", 40)]],
    ["each mix on its own", [down("PA", 0.9), muted("Monitors")], [downText("PA", 90)], [mutedText("Monitors")]],
  ])("says on the card what the system mixer did: %s; the notice goes when the level comes back", async (_case, levels, pa, monitors) => {
    useEngine.setState({ snapshot: snapshotOf({ outsideLevels: levels }) });
    await draw(<OutputsPanel />);
    const notices = (card: string) =>
      [...get(card, "section")!.querySelectorAll("p")].map((p) => p.textContent ?? "").filter((t) => t.startsWith("The system mixer"));
    expect(notices("PA")).toEqual(pa);
    expect(notices("Band Monitors")).toEqual(monitors);
    await act(async () => useEngine.setState({ snapshot: snapshotOf({ outsideLevels: [] }) }));
    expect(notices("PA")).toEqual([]);
    expect(notices("Band Monitors")).toEqual([]);
  });

  // What the engine plays now, beside what the routing names: the card is never good while the
  // loaded song plays its mix elsewhere or nowhere.
  const routed = (patch: Partial<MixView>) =>
    mix({ device: "in-ears", deviceName: "In-ears", connected: true, channels: [1, 2], reachable: true, ...patch });
  it.each<[string, Partial<OutputsView>, string | null, boolean]>([
    ["no song open", { songOpen: false }, null, true],
    ["where the routing names", { songOpen: true, monitors: routed({ playingOn: "in-ears", playingOnName: "In-ears" }) }, "Playing on In-ears now", true],
    ["nowhere", { songOpen: true, monitors: routed({}) }, "The loaded song plays nothing here now", false],
    [
      "on another interface",
      { songOpen: true, monitors: routed({ playingOn: "built-in", playingOnName: "Built-in Output" }) },
      "Playing on Built-in Output now, not on In-ears",
      false,
    ],
    ["nothing for the monitors", { songOpen: true, monitorClick: false, monitorGuide: false, monitors: routed({}) }, null, true],
  ])("says where the loaded song plays the monitors now: %s", async (_case, patch, line, good) => {
    const view: OutputsView = { ...away, monitors: routed({}), ...patch };
    setEngineBridge(scriptedBridge({ outputs: async () => view }));
    await draw(<OutputsPanel />);
    const card = get("Band Monitors", "section")!;
    expect(get("Band Monitors now")?.textContent ?? null).toBe(line);
    expect(card.querySelector("[role=img]")?.textContent).toBe(good ? "●" : "○");
  });

  it("says so when the routing could not be read at all", async () => {
    setEngineBridge(scriptedBridge({ outputs: async () => Promise.reject("the audio system could not be reached") }));
    await draw(<OutputsPanel />);
    expect(dom.host.textContent).toContain("The audio settings could not be read. Reconnect an interface and they will appear here.");
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe("the audio system could not be reachedDismiss");
  });
});

describe("the About page", () => {
  it("shows the version the core answers, read each time the page is drawn", async () => {
    let answer!: (info: { version: string; shellVersion: string }) => void;
    const about = scriptedBridge({ appInfo: () => new Promise((r) => (answer = r)) });
    setEngineBridge(about);
    await draw(<AboutPanel />);
    expect(dom.host.querySelector("h2")?.parentElement?.textContent).toBe("About…");
    expect(dom.host.querySelector("dl")?.textContent).toBe("Version—RuntimeWebKitGTK —");
    await act(async () => answer({ version: "1.1.0", shellVersion: "2.50.6" }));
    expect(dom.host.querySelector("h2")?.parentElement?.textContent).toBe("Aboutv1.1.0");
    expect(dom.host.querySelector("dl")?.textContent).toBe("Version1.1.0RuntimeWebKitGTK 2.50.6");
    await act(async () => dom.root.render(null));
    await draw(<AboutPanel />);
    expect(about.count("appInfo")).toBe(2);
  });

  it("shows no address that only holds a place: with the product's own still to come, no link at all", async () => {
    await draw(<AboutPanel />);
    expect(dom.host.querySelectorAll("a")).toHaveLength(0);
    expect(dom.host.querySelector("hr, .border-t")).toBeNull();
    expect(dom.host.textContent).not.toMatch(/example|Contact support|agreement|Privacy/);
    expect(dom.host.textContent).toContain("Backing tracks for live performance");
  });
});
