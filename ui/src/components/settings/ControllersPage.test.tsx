// @vitest-environment happy-dom
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { ControllersPage } from "./ControllersPage";
import { useControllers } from "../../store/controllers";
import { useDevices } from "../../store/devices";
import { useEngine } from "../../store/engine";
import { setEngineBridge } from "../../lib/ipc";
import { createBrowserBridge } from "../../lib/preview";
import { scriptedBridge, settle, type ScriptedBridge } from "../../test/bridge";
import { drawingPerTest } from "../../test/dom";
import { memoryStorage, useStorage } from "../../test/storage";
import type { Binding, Command, LearnState, MidiTrigger } from "../../types/contracts";

const PEDAL: MidiTrigger = { kind: "controlChange", channel: 0, controller: 64 };

// A core that keeps the mapping, the learn state and the option, and answers them back.
function core(initial: Binding[] = []) {
  const held = { bindings: [...initial], learn: { state: "idle" } as LearnState, confirm: false, refuse: null as string | null };
  const bridge = scriptedBridge({
    controllerMapping: async () => held.bindings,
    controllerLearnState: async () => held.learn,
    controllerConfirmPanic: async () => held.confirm,
    controllerLearnStart: async (command: unknown) => {
      held.learn = { state: "listening", command: command as Command };
    },
    controllerLearnCancel: async () => {
      held.learn = { state: "idle" };
    },
    controllerLearnAcknowledge: async () => {
      if (held.learn.state === "captured") held.learn = { state: "idle" };
    },
    controllerUnbind: async (trigger: unknown) => {
      held.bindings = held.bindings.filter((b) => JSON.stringify(b.trigger) !== JSON.stringify(trigger));
      return null;
    },
    controllerSetConfirmPanic: async (confirm: unknown) => {
      if (held.refuse) throw held.refuse;
      held.confirm = confirm as boolean;
    },
  });
  // The switch is pressed: what the core does on the MIDI thread.
  const press = (trigger: MidiTrigger) => {
    if (held.learn.state !== "listening") return;
    const command = held.learn.command;
    held.bindings = [...held.bindings.filter((b) => JSON.stringify(b.trigger) !== JSON.stringify(trigger)), { trigger, command }];
    held.learn = { state: "captured", command, trigger };
  };
  return { held, bridge, press };
}

let bridge: ScriptedBridge;

beforeEach(() => {
  useStorage(memoryStorage());
  useControllers.setState({ bindings: [], learn: { state: "idle" }, confirmPanic: false, error: null });
  useDevices.setState({ devices: [] });
});

const dom = drawingPerTest();
const draw = async () => {
  await act(async () => {
    await useControllers.getState().refresh();
    dom.root.render(<ControllersPage />);
  });
};
const text = () => dom.host.textContent ?? "";
const button = (name: string) => [...dom.host.querySelectorAll("button")].find((b) => b.textContent === name || b.getAttribute("aria-label") === name)!;
const click = (el: Element) =>
  act(async () => {
    (el as HTMLElement).click();
    await settle();
  });
const picker = () => dom.host.querySelector<HTMLSelectElement>("select[aria-label='Command to learn']");
const choose = (label: string) =>
  act(async () => {
    const select = picker()!;
    const option = [...select.options].find((o) => o.textContent === label)!;
    select.value = option.value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
  });
const refreshed = () => act(async () => useControllers.getState().refresh());

describe("the controllers page", () => {
  it("says so when nothing is learned", async () => {
    bridge = core().bridge;
    setEngineBridge(bridge);
    await draw();
    expect(dom.host.querySelector("h2")?.textContent).toBe("Controllers");
    expect(text()).toContain("0 bound");
    expect(text()).toContain("No switches learned yet.");
    expect(text()).toContain("Use a USB cable on stage.");
    expect(picker()!.selectedOptions[0].textContent).toBe("Learn a switch for…");
    expect([...picker()!.options].map((o) => o.textContent)).toEqual([
      "Learn a switch for…",
      "Play",
      "Pause",
      "Stop",
      "Restart",
      "Previous song",
      "Next song",
      "Toggle click",
      "Toggle guide",
      "Panic",
    ]);
  });

  it("learns a switch in three steps: pick, press, OK", async () => {
    const c = core([{ trigger: { kind: "note", channel: 9, note: 36 }, command: { type: "Stop" } }]);
    setEngineBridge(c.bridge);
    await draw();
    await choose("Next song");
    expect(c.bridge.calls.filter(([op]) => op === "controllerLearnStart").map(([, a]) => a[0])).toEqual([{ type: "NextSong" }]);
    expect(text()).toContain("Listening for a switch to run Next song…");
    expect(picker()).toBeNull();

    c.press(PEDAL);
    await refreshed();
    expect(text()).toContain("Bound CC 64 on channel 1 to Next song.");
    expect(text()).toContain("2 bound");
    const rows = [...dom.host.querySelectorAll("li")].map((li) => li.textContent);
    expect(rows).toEqual(["StopNote 36 on channel 10Unlearn", "Next songCC 64 on channel 1Unlearn"]);

    await click(button("OK"));
    expect(c.bridge.count("controllerLearnAcknowledge")).toBe(1);
    expect(picker()!.selectedOptions[0].textContent).toBe("Learn a switch for…");
  });

  it("relearning a bound switch leaves one row with the new command; a second switch adds a row", async () => {
    const c = core([{ trigger: PEDAL, command: { type: "Play" } }]);
    setEngineBridge(c.bridge);
    await draw();
    await choose("Panic");
    c.press(PEDAL);
    await refreshed();
    await click(button("OK"));
    expect([...dom.host.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["PanicCC 64 on channel 1Unlearn"]);
    await choose("Panic");
    c.press({ kind: "programChange", channel: 3, program: 9 });
    await refreshed();
    expect([...dom.host.querySelectorAll("li")]).toHaveLength(2);
  });

  it("Cancel while listening brings the list back and changes no binding", async () => {
    const c = core();
    setEngineBridge(c.bridge);
    await draw();
    await choose("Play");
    await click(button("Cancel"));
    expect(c.bridge.count("controllerLearnCancel")).toBe(1);
    expect(picker()).not.toBeNull();
    expect(text()).toContain("No switches learned yet.");
  });

  it("Unlearn removes the row and the count drops", async () => {
    const c = core([
      { trigger: PEDAL, command: { type: "Play" } },
      { trigger: { kind: "note", channel: 0, note: 1 }, command: { type: "Stop" } },
    ]);
    setEngineBridge(c.bridge);
    await draw();
    expect(text()).toContain("2 bound");
    await click([...dom.host.querySelectorAll("li")][0].querySelector("button")!);
    expect(c.bridge.calls.find(([op]) => op === "controllerUnbind")?.[1][0]).toEqual(PEDAL);
    expect(text()).toContain("1 bound");
  });

  it("names device commands whose device or signal is gone", async () => {
    const device = "d-1";
    const c = core([
      { trigger: { kind: "note", channel: 0, note: 1 }, command: { type: "NextDeviceSignal", deviceId: "gone" } },
      { trigger: { kind: "note", channel: 0, note: 2 }, command: { type: "SendDeviceSignal", deviceId: "gone", signalId: "x" } },
      { trigger: { kind: "note", channel: 0, note: 3 }, command: { type: "SendDeviceSignal", deviceId: device, signalId: "x" } },
    ]);
    setEngineBridge(c.bridge);
    useDevices.setState({ devices: [{ id: device, name: "Mask", signals: [] } as never] });
    await draw();
    expect(text()).toContain("Next signal — a removed device");
    expect(text()).toContain("A signal on a removed device");
    expect(text()).toContain("A deleted signal — Mask");
    expect([...picker()!.options].map((o) => o.textContent)).toContain("Next signal — Mask");
  });

  it("the two-press switch lights at once and stays lit; a refusal shows its text and the stored value", async () => {
    const c = core();
    setEngineBridge(c.bridge);
    await draw();
    const toggle = () => button("Panic needs two presses");
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    await click(toggle());
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    await refreshed();
    expect(toggle().getAttribute("aria-checked")).toBe("true");

    c.held.refuse = "change the panic confirmation is locked because Show Mode is active";
    await click(toggle());
    expect(dom.host.querySelector("[role=alert]")?.textContent).toBe(c.held.refuse);
    expect(toggle().getAttribute("aria-checked")).toBe("true");
  });
});

describe("the controllers page on the preview backend", () => {
  it("shows the sample bindings and unlearns one", async () => {
    setEngineBridge(createBrowserBridge());
    await draw();
    expect(text()).toContain("2 bound");
    expect(text()).toContain("CC 64 on channel 1");
    await click([...dom.host.querySelectorAll("li")][0].querySelector("button")!);
    expect(text()).toContain("1 bound");
    await choose("Next song");
    expect(text()).toContain("Listening for a switch to run Next song…");
    await click(button("Cancel"));
    expect(picker()).not.toBeNull();
  });
});

describe("Learn without a MIDI system", () => {
  const unavailable = { controllers: { state: "unavailable" as const, reason: "the MIDI system did not answer within 2 s" } };

  it("says so where Learn is, in words, and offers no Learn; with MIDI it offers Learn as before", async () => {
    bridge = core().bridge;
    setEngineBridge(bridge);
    useEngine.setState({ snapshot: { ...(useEngine.getState().snapshot ?? ({} as never)), features: unavailable } as never });
    await act(async () => dom.root.render(<ControllersPage />));
    await settle();
    const told = dom.host.querySelector('[data-testid="learn-unavailable"]');
    expect(told?.textContent).toContain("No switch can be learned: the MIDI system did not answer within 2 s.");
    expect(dom.host.querySelector('select[aria-label="Command to learn"]')).toBeNull();

    await act(async () => useEngine.setState({ snapshot: { features: { controllers: { state: "available" } } } as never }));
    expect(dom.host.querySelector('[data-testid="learn-unavailable"]')).toBeNull();
    expect(dom.host.querySelector('select[aria-label="Command to learn"]')).not.toBeNull();
  });

  it("a learn started elsewhere while MIDI is unavailable ends with that message and can be cancelled", async () => {
    const c = core();
    c.held.learn = { state: "listening", command: { type: "Play" } };
    setEngineBridge(c.bridge);
    useEngine.setState({ snapshot: { features: unavailable } as never });
    await act(async () => useControllers.getState().refresh());
    await act(async () => dom.root.render(<ControllersPage />));
    expect(dom.host.textContent).not.toContain("Listening for a switch");
    expect(dom.host.querySelector('[data-testid="learn-unavailable"]')).not.toBeNull();
    const cancel = [...dom.host.querySelectorAll("button")].find((b) => b.textContent === "Cancel")!;
    await act(async () => cancel.click());
    await settle();
    expect(c.held.learn.state).toBe("idle");
  });
});
