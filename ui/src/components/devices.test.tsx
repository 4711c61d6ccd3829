// @vitest-environment happy-dom
// The Bluetooth pieces of the pages, on the preview backend with its stand-in radio as the core:
// the devices page, the signal editor, a song's cues and moving cues between devices.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { BluetoothDevicesPage } from "./settings/BluetoothDevicesPage";
import { SignalEditor } from "./SignalEditor";
import { SongCues, nextCueTime, startingPoint } from "./SongCues";
import { useEngine } from "../store/engine";
import { useLibrary } from "../store/library";
import { useDevices } from "../store/devices";
import { useControllers } from "../store/controllers";
import { setEngineBridge, type EngineBridge } from "../lib/ipc";
import { createBrowserBridge } from "../lib/preview";
import { drawingPerTest, leave, named, press, typeInto } from "../test/dom";
import { memoryStorage, useStorage } from "../test/storage";
import type { DeviceView, TimelineCueView } from "../types/contracts";

let core: EngineBridge;
let disconnect: (() => void) | null = null;

beforeEach(() => {
  useStorage(memoryStorage());
  core = createBrowserBridge({ search: "?bluetooth=stand-in", standInTimes: { scan: 0, link: 0, send: 0 } });
  setEngineBridge(core);
  useEngine.setState(useEngine.getInitialState(), true);
  useLibrary.setState(useLibrary.getInitialState(), true);
  useDevices.setState(useDevices.getInitialState(), true);
  useControllers.setState(useControllers.getInitialState(), true);
});

afterEach(() => {
  disconnect?.();
  disconnect = null;
});

const dom = drawingPerTest();
/** Lets the stand-in radio report and the stores read again. */
const radio = () => act(async () => new Promise<void>((r) => setTimeout(r, 10)));
const text = () => dom.host.textContent ?? "";
const get = (name: string | RegExp, selector?: string) => named(dom.host, name, selector);
const button = (name: string, root: ParentNode = dom.host) =>
  [...root.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent) === name) ?? null;
const card = (name: string) => dom.host.querySelector<HTMLElement>(`section[aria-label="${name}"]`)!;
/** A form control by its accessible name: its own label, or the text of the label around it. */
const field = (label: string) =>
  (get(label, "input, textarea, select") ??
    [...dom.host.querySelectorAll("label")].find((l) => l.firstChild?.textContent?.trim() === label)?.querySelector("input, textarea, select") ??
    null) as HTMLInputElement;
const alert = () => dom.host.querySelector("[role=alert]")?.textContent;
const options = (select: Element) => [...(select as HTMLSelectElement).options].map((o) => o.textContent);

async function draw(node: React.ReactNode) {
  await act(async () => {
    disconnect = await useEngine.getState().connect();
    dom.root.render(node);
  });
  await radio();
}

/** The stand-in's devices saved through the core, as a musician would have left them. */
async function saved(...names: string[]) {
  await core.bluetoothScan();
  await radio();
  const heard = (await core.bluetoothScanState()).heard;
  const ids: string[] = [];
  for (const name of names) ids.push(await core.deviceAdd(heard.find((h) => h.name === name)!.peripheral));
  await radio();
  return ids;
}

describe("the devices page", () => {
  it("with nothing saved and no scan yet: none, and what to do", async () => {
    await draw(<BluetoothDevicesPage />);
    expect(text()).toContain("none");
    expect(text()).toContain("Switch the device on, disconnect it from its phone app, and press Scan.");
  });

  it("scans, lists the named peripherals strongest first, and unnamed ones only when asked", async () => {
    await draw(<BluetoothDevicesPage />);
    await press(button("Scan"));
    await radio();
    const rows = () => [...get("Heard nearby")!.querySelectorAll("li")].map((li) => li.textContent);
    expect(rows()).toEqual(["MASK-5EBD14Connect", "FOG-7A21Connect", "LIGHTBAR-2Connect"]);
    expect(get("strong signal (-58 dBm)")).not.toBeNull();
    await press(button("Show 2 unnamed"));
    expect(rows()).toEqual(["UnnamedConnect", "MASK-5EBD14Connect", "UnnamedConnect", "FOG-7A21Connect", "LIGHTBAR-2Connect"]);
    expect(get("signal strength unknown")).not.toBeNull();
    expect(button("Hide unnamed devices")).not.toBeNull();
  });

  it("a saved peripheral reads Saved, and the replace picker does not offer it", async () => {
    await saved("MASK-5EBD14");
    await draw(<BluetoothDevicesPage />);
    expect([...get("Heard nearby")!.querySelectorAll("li")][0].textContent).toBe("MASK-5EBD14Saved");
    expect(text()).toContain("1 of 1 connected");
    await press(button("Replace…", card("MASK-5EBD14")));
    const picker = card("MASK-5EBD14").textContent!;
    expect(picker).toContain("Pick the new device. MASK-5EBD14's signals, footswitches and song cues stay as they are.");
    expect([...card("MASK-5EBD14").querySelectorAll("li")].map((li) => li.textContent)).toEqual(["FOG-7A21Use this one", "LIGHTBAR-2Use this one"]);
  });

  it("a device with no signals: the words, Next disabled, and removal counting 0 signals", async () => {
    await saved("MASK-5EBD14");
    await draw(<BluetoothDevicesPage />);
    const mask = card("MASK-5EBD14");
    expect(mask.textContent).toContain("No signals yet.");
    expect(button("Next", mask)!.textContent).toBe("Next");
    expect([...mask.querySelectorAll("button")].find((b) => b.textContent === "Next")!.disabled).toBe(true);
    await press(button("Remove MASK-5EBD14"));
    expect(button("Remove it, its 0 signals")).not.toBeNull();
    await leave(button("Remove it, its 0 signals"));
    expect(button("Remove MASK-5EBD14")).not.toBeNull();
  });

  it("removing a device whose cues are in one song says so, and its cues wait under removed devices", async () => {
    const [mask] = await saved("MASK-5EBD14");
    const glow = await core.deviceSignalSave(mask, { name: "Glow", characteristic: "fa02", hex: "01" });
    await core.songCueAdd("song-1", 1, mask, glow);
    await core.songCueAdd("song-1", 2, mask, glow);
    await draw(<BluetoothDevicesPage />);
    expect(button("Move cues…")!.title).toBe("2 cues in songs use MASK-5EBD14");
    await press(button("Remove MASK-5EBD14"));
    await press(button("Remove it, its 1 signal and the cues in 1 song"));
    await radio();
    expect(text()).toContain("Cues for removed devices");
    expect(text()).toContain("A removed device2 cues in 1 song still point to it");
    expect(text()).toContain("none");
  });

  it("signals in order, with Move up and Move down disabled at the ends, and Next walking them", async () => {
    const [mask] = await saved("MASK-5EBD14");
    for (const name of ["One", "Two"]) await core.deviceSignalSave(mask, { name, characteristic: "fa02", hex: "01 02" });
    await draw(<BluetoothDevicesPage />);
    expect(button("Move One up")!.disabled).toBe(true);
    expect(button("Move One down")!.disabled).toBe(false);
    expect(button("Move Two down")!.disabled).toBe(true);
    await press(button("Move Two up"));
    await radio();
    const rows = () => [...get("Signals of MASK-5EBD14")!.querySelectorAll("li")].map((li) => li.textContent);
    expect(rows()).toEqual(["1Two2 B", "2One2 B"]);
    await press(button("Next", card("MASK-5EBD14")));
    await radio();
    expect(rows()).toEqual(["1Two· last sent2 B · sent", "2One2 B"]);
    await press(button("Delete One"));
    await press(button("Delete"));
    await radio();
    expect(rows()).toEqual(["1Two· last sent2 B · sent"]);
    expect(button("Move Two up")!.disabled && button("Move Two down")!.disabled).toBe(true);
  });

  it("a reconnecting device shows the danger dot, its words and Disconnect", async () => {
    await draw(<BluetoothDevicesPage />);
    const reconnecting: DeviceView = { id: "d", name: "MASK", link: "reconnecting", error: null, lastSent: null, signals: [], characteristics: [] };
    await act(async () => useDevices.setState({ devices: [reconnecting] }));
    const mask = card("MASK");
    expect(mask.textContent).toContain("Reconnecting…");
    expect(button("Disconnect", mask)).not.toBeNull();
    expect(mask.querySelector(".bg-danger")).not.toBeNull();
  });

  it("learns a switch for a device's Next through the same learn as the controllers page", async () => {
    await saved("MASK-5EBD14");
    // The preview runs no engine, so it has no MIDI system: this one says it has.
    const preview = core;
    setEngineBridge({
      ...preview,
      snapshot: async () => {
        const snapshot = await preview.snapshot();
        return { ...snapshot, features: { ...snapshot.features, controllers: { state: "available" } } };
      },
    });
    await draw(<BluetoothDevicesPage />);
    const learn = button("Learn a switch for Next signal — MASK-5EBD14")!;
    expect(learn.title).toBe("Learn a footswitch");
    await press(learn);
    await radio();
    expect(learn.getAttribute("aria-pressed")).toBe("true");
    expect(card("MASK-5EBD14").textContent).toContain("Press the switch that should run Next signal — MASK-5EBD14…");
    await press(button("Cancel", card("MASK-5EBD14")));
    await radio();
    expect(learn.getAttribute("aria-pressed")).toBe("false");
  });

  it("without a MIDI system a device's Learn is not offered, and its tooltip says why", async () => {
    await saved("MASK-5EBD14");
    const reason = "the MIDI system did not answer within 2 s";
    const preview = core;
    setEngineBridge({
      ...preview,
      snapshot: async () => {
        const snapshot = await preview.snapshot();
        return { ...snapshot, features: { ...snapshot.features, controllers: { state: "unavailable", reason } } };
      },
    });
    await draw(<BluetoothDevicesPage />);
    const learn = button("Learn a switch for Next signal — MASK-5EBD14")!;
    expect(learn.disabled).toBe(true);
    expect(learn.title).toBe(`No switch can be learned: ${reason}`);
  });

  it("an advertised name is drawn as text, without control characters and cut to a line", async () => {
    await draw(<BluetoothDevicesPage />);
    const name = `<b>MASK</b>\u0007\u001b[31m${"x".repeat(100)}`;
    const device: DeviceView = { id: "d", name, link: "connected", error: null, lastSent: null, signals: [], characteristics: [] };
    await act(async () => useDevices.setState({ devices: [device] }));
    const shown = dom.host.querySelector("section[aria-label^='<b>MASK</b>']")!.getAttribute("aria-label")!;
    expect(shown).toBe(`<b>MASK</b>[31m${"x".repeat(24)}…`);
    expect([...shown].length).toBe(40);
    expect(dom.host.querySelector("b")).toBeNull();
  });
});

describe("the signal editor", () => {
  async function editor(names = ["MASK-5EBD14"], pick = 0, signal?: string) {
    const ids = await saved(...names);
    await draw(null);
    const device = () => useDevices.getState().devices.find((d) => d.id === ids[pick])!;
    await act(async () =>
      dom.root.render(<SignalEditor device={device()} signal={device().signals.find((s) => s.id === signal)} onDone={() => undefined} />),
    );
    await radio();
    return ids;
  }

  it("says what the typed bytes hold, and what is still missing", async () => {
    await editor();
    const count = () => dom.host.querySelector("[aria-live=polite]")!.textContent;
    expect(count()).toBe("Type or paste hex, or load a .hex or .bin file. Animations are long — load those.");
    expect(text()).toContain("Still needs a name, its bytes.");
    const cases: Array<[string, string]> = [
      ["0x01, 0X02:ff", "3 bytes ✓"],
      ["0x", "Not valid hex yet — Save will say where."],
      ["01 2", "Not valid hex yet — Save will say where."],
      ["01", "1 byte ✓"],
    ];
    for (const [hex, line] of cases) {
      await typeInto(field("Bytes (hex)"), hex);
      expect([hex, count()]).toEqual([hex, line]);
    }
    await typeInto(field("Name"), "Chorus look");
    expect(text()).not.toContain("Still needs");
  });

  it("Save sends the text as typed and shows the core's reading of it; the fields stay", async () => {
    await editor();
    await typeInto(field("Name"), "Chorus");
    const cases: Array<[string, string]> = [
      ["01 2", "the hex has an odd number of digits (3); every byte needs two"],
      ["01 zz", '"z" at character 4 is not a hex digit'],
      ["0x", "there are no bytes to send"],
      ["01\u00a002", '"\u00a0" at character 3 is not a hex digit'],
    ];
    for (const [hex, refusal] of cases) {
      await typeInto(field("Bytes (hex)"), hex);
      await press(button("Save"));
      expect([hex, alert()]).toEqual([hex, refusal]);
      expect(field("Bytes (hex)").value).toBe(hex);
    }
  });

  it("one writable characteristic: Send to is filled in, with no empty choice", async () => {
    await editor();
    expect(options(field("Send to"))).toEqual(["fa02 — write without reply, write"]);
    expect(field("Send to").value).toBe("0000fa02-0000-1000-8000-00805f9b34fb");
  });

  it("two: it starts on the empty choice and says why it asks", async () => {
    await editor(["FOG-7A21"]);
    expect(options(field("Send to"))).toEqual(["Choose where to send it…", "ff01 — write without reply", "ff02 — write"]);
    expect(field("Send to").value).toBe("");
    expect(text()).toContain("This device accepts data on 2 channels. Pick the one its own app uses: sent to the wrong one, a signal does nothing at all.");
    expect(text()).toContain("Still needs a name, its bytes, where to send it.");
  });

  it("editing a signal on a characteristic the device no longer offers keeps it, short, and selected; its bytes are fetched", async () => {
    const [mask] = await saved("MASK-5EBD14");
    const old = await core.deviceSignalSave(mask, { name: "Old", characteristic: "2a06", hex: "0a 0b" });
    useDevices.setState(useDevices.getInitialState(), true);
    await draw(null);
    const device = useDevices.getState().devices[0];
    await act(async () => dom.root.render(<SignalEditor device={device} signal={device.signals[0]} onDone={() => undefined} />));
    await radio();
    expect(options(field("Send to"))).toEqual(["2a06", "fa02 — write without reply, write"]);
    expect(field("Send to").value).toBe("00002a06-0000-1000-8000-00805f9b34fb");
    expect(field("Bytes (hex)").value).toBe("0a 0b");
    expect(get("Edit Old", "form")).not.toBeNull();
    expect(old).toBe(device.signals[0].id);
  });

  it("a reply prefix without a characteristic saves no expected reply", async () => {
    const [mask] = await editor(["LIGHTBAR-2"]);
    await typeInto(field("Name"), "Go");
    await typeInto(field("Bytes (hex)"), "01");
    await typeInto(field("Reply that means it worked (hex prefix, optional)"), "c0");
    await press(button("Save"));
    await radio();
    expect((await core.devices()).find((d) => d.id === mask)!.signals[0].expect).toBeNull();
  });

  it("Test sends without saving, and its outcome arrives under the test's id", async () => {
    const [mask] = await editor();
    await typeInto(field("Name"), "Try");
    await typeInto(field("Bytes (hex)"), "01");
    await press(button("Test"));
    await radio();
    expect(text()).toContain("Test: sent");
    expect((await core.devices()).find((d) => d.id === mask)!.signals).toEqual([]);
  });

  it("Test waits for a connected device; the hint says it can be saved now", async () => {
    const [mask] = await editor();
    await core.deviceDisconnect(mask);
    await radio();
    const device = useDevices.getState().devices[0];
    await act(async () => dom.root.render(<SignalEditor key="again" device={device} onDone={() => undefined} />));
    await typeInto(field("Name"), "Go");
    await typeInto(field("Send to"), "fa02");
    await typeInto(field("Bytes (hex)"), "01");
    expect(text()).toContain("Connect MASK-5EBD14 to test it; it can be saved now.");
    expect(button("Test")!.disabled).toBe(true);
    expect(button("Test")!.title).toBe("Connect the device to test");
    expect(button("Save")!.disabled).toBe(false);
  });

  it("a loaded file replaces the bytes, and names the signal only when its name is blank", async () => {
    await editor();
    useDevices.setState({ loadFile: async () => ({ name: "Sparkle", hex: "01 02 03", byteCount: 3 }) });
    await press(button("Load from file…"));
    expect([field("Name").value, field("Bytes (hex)").value]).toEqual(["Sparkle", "01 02 03"]);
    await typeInto(field("Name"), "Mine");
    await press(button("Load from file…"));
    expect(field("Name").value).toBe("Mine");
  });

  it("the lead time box keeps digits only, at most ten", async () => {
    await editor();
    await typeInto(field("Fire cues early by (ms, optional)"), "1a2-3 45678901234");
    expect(field("Fire cues early by (ms, optional)").value).toBe("1234567890");
  });
});

describe("a song's cues", () => {
  const cue = (seconds: number | null, deviceId = "mask", signalId = "glow"): TimelineCueView => ({
    id: `c-${seconds}`,
    position: 0,
    seconds,
    deviceId,
    signalId,
  });
  const mask: DeviceView = {
    id: "mask",
    name: "MASK",
    link: "connected",
    error: null,
    lastSent: null,
    signals: [{ id: "glow", name: "Glow", byteCount: 1, characteristic: "x", write: "withoutResponse", expect: null, leadMs: null, measuredLeadMs: null }],
    characteristics: [],
  };
  const fog: DeviceView = { ...mask, id: "fog", name: "FOG", signals: [{ ...mask.signals[0], id: "puff" }] };

  it.each<[string, TimelineCueView[], number | null, number]>([
    ["no cue", [], 3, 0],
    ["one at 0, capped by a 3 s song", [cue(0)], 3, 3],
    ["one at 10 in an unmeasured song", [cue(10)], null, 15],
    ["the last one's time not known yet", [cue(10), cue(null)], 200, 0],
  ])("a new cue's time: %s", (_name, cues, duration, time) => expect(nextCueTime(cues, duration)).toBe(time));

  it("a new cue starts where the last one is, while its device still has that signal", () => {
    expect(startingPoint([cue(1, "fog", "puff")], [mask, fog])).toEqual({ deviceId: "fog", signalId: "puff" });
    expect(startingPoint([cue(1, "fog", "gone")], [mask, fog])).toEqual({ deviceId: "mask", signalId: "glow" });
    expect(startingPoint([cue(1)], [{ ...mask, signals: [] }])).toBeNull();
  });

  async function cues() {
    const [id] = await saved("MASK-5EBD14");
    const glow = await core.deviceSignalSave(id, { name: "Glow", characteristic: "fa02", hex: "01" });
    await draw(null);
    const Song = () => {
      const song = useLibrary((s) => s.library?.songs.find((x) => x.id === "song-1"));
      return song ? <SongCues song={song} /> : null;
    };
    await act(async () => dom.root.render(<Song />));
    return { id, glow };
  }
  const times = () => [...dom.host.querySelectorAll<HTMLInputElement>("input[aria-label='Cue time']")].map((i) => i.value);

  it("adds by time and at the play head, and reads typed times in the core's forms", async () => {
    await cues();
    expect(text()).toContain("None yet. Add one, or play the song, pause on the beat and add it at the play head.");
    await press(button("Add Bluetooth interaction"));
    await press(button("Add Bluetooth interaction"));
    await press(button("Add at play head"));
    await radio();
    expect(times()).toEqual(["0:00.0", "0:00.0", "0:05.0"]);
    const last = () => dom.host.querySelectorAll<HTMLInputElement>("input[aria-label='Cue time']")[2];
    await typeInto(last(), "1:75");
    await leave(last());
    expect(alert()).toBe('"1:75" isn\'t a time — write it as 0:42.5');
    expect(last().value).toBe("0:05.0");
    await typeInto(last(), "75");
    await leave(last());
    await radio();
    expect(times()).toEqual(["0:00.0", "0:00.0", "1:15.0"]);
    expect(dom.host.querySelector("[role=alert]")).toBeNull();
    await typeInto(last(), "999");
    await leave(last());
    await radio();
    expect(alert()).toBe("that time is past the end of the song");
    expect(last().value).toBe("1:15.0");
  });

  it("leaving a box untouched sends nothing", async () => {
    await cues();
    await press(button("Add Bluetooth interaction"));
    await radio();
    const before = (await core.librarySnapshot())!.songs[0].cues;
    const box = dom.host.querySelector<HTMLInputElement>("input[aria-label='Cue time']")!;
    await act(async () => box.focus());
    await leave(box);
    await radio();
    expect((await core.librarySnapshot())!.songs[0].cues).toEqual(before);
  });

  it("a cue whose device was removed keeps its place: Removed device, no signal list, and no new cue without a signal", async () => {
    const { id } = await cues();
    await press(button("Add Bluetooth interaction"));
    await core.deviceForget(id);
    await radio();
    expect(options(get("Device", "select")!)).toEqual(["Removed device"]);
    expect(options(get("Signal", "select")!)).toEqual(["—"]);
    expect((get("Signal", "select") as HTMLSelectElement).disabled).toBe(true);
    expect(button("Test this cue")!.disabled).toBe(true);
    await press(button("Add Bluetooth interaction"));
    expect(alert()).toBe("Add a signal to a device in Settings first.");
  });

  it("Test sends the cue's signal as a command, and a failure shows under its row", async () => {
    const { id } = await cues();
    await press(button("Add Bluetooth interaction"));
    await radio();
    expect(button("Test this cue")!.title).toBe("Send it now");
    await core.deviceDisconnect(id);
    await radio();
    expect(button("Test this cue")!.title).toBe("Connect the device to test");
    const signalId = useDevices.getState().devices[0].signals[0].id;
    await act(async () => void useEngine.getState().dispatch({ type: "SendDeviceSignal", deviceId: id, signalId }));
    await radio();
    expect(text()).toContain("MASK-5EBD14 is not connected");
  });
});

describe("moving cues between devices", () => {
  async function removedWithCues() {
    const [mask, fog] = await saved("MASK-5EBD14", "FOG-7A21");
    const chorus = await core.deviceSignalSave(mask, { name: "Chorus", characteristic: "fa02", hex: "01" });
    const intro = await core.deviceSignalSave(mask, { name: "Intro", characteristic: "fa02", hex: "02" });
    await core.songCueAdd("song-1", 1, mask, chorus);
    await core.songCueAdd("song-2", 2, mask, chorus);
    await core.songCueAdd("song-1", 3, mask, intro);
    return { mask, fog, chorus, intro };
  }

  it("only another device without signals: the picker says what to do first", async () => {
    const { mask } = await removedWithCues();
    await core.deviceForget(mask);
    await draw(<BluetoothDevicesPage />);
    await press(button("Move all cues to…"));
    expect(text()).toContain("Save another device with signals first, then move these cues to it.");
  });

  it("from a removed device nothing pairs by itself; a pick moves those cues and leaves the rest", async () => {
    const { mask, fog } = await removedWithCues();
    await core.deviceSignalSave(fog, { name: "chorus ", characteristic: "ff01", hex: "03" });
    await core.deviceForget(mask);
    await draw(<BluetoothDevicesPage />);
    expect(text()).toContain("3 cues in 2 songs still point to it");
    await press(button("Move all cues to…"));
    const rows = [...dom.host.querySelectorAll("[aria-label='Move cues'] li")].map((li) => li.textContent?.split("Leave")[0]);
    expect(rows).toEqual(["The signal at 0:01.0 in Midnight Drive · 2 cues", "The signal at 0:03.0 in Midnight Drive · 1 cue"]);
    expect(button("Pick a signal for each")!.disabled).toBe(true);
    const first = get("New signal for the signal at 0:01.0 in Midnight Drive", "select") as HTMLSelectElement;
    expect(options(first)).toEqual(["Leave these cues", "chorus"]);
    await typeInto(first, first.options[1].value);
    await press(button("Move 2 cues"));
    await radio();
    expect(text()).toContain("Moved 2 cues to FOG-7A21.");
    expect(text()).toContain("1 cue in 1 song still point to it");
  });

  it("from a saved device, signals pair by name and the button counts only their cues", async () => {
    const { fog } = await removedWithCues();
    await core.deviceSignalSave(fog, { name: "chorus ", characteristic: "ff01", hex: "03" });
    await core.deviceSignalSave(fog, { name: "Verse", characteristic: "ff01", hex: "04" });
    await draw(<BluetoothDevicesPage />);
    await press(button("Move cues…", card("MASK-5EBD14")));
    expect((get("New signal for Chorus", "select") as HTMLSelectElement).selectedOptions[0].textContent).toBe("chorus");
    expect((get("New signal for Intro", "select") as HTMLSelectElement).selectedOptions[0].textContent).toBe("Leave these cues");
    await press(button("Move 2 cues"));
    await radio();
    expect(card("MASK-5EBD14").textContent).toContain("Moved 2 cues to FOG-7A21.");
    expect(button("Move cues…", card("MASK-5EBD14"))!.title).toBe("1 cue in songs use MASK-5EBD14");
  });
});
