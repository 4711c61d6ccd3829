import { describe, expect, it } from "vitest";
import { commandKey, commandLabel, describeTrigger, deviceLearnables, sameCommand, triggerKey } from "./commands";
import type { Command, DeviceView, MidiTrigger } from "../types/contracts";

const device = (id: string, name: string, signals: Array<[string, string]>): DeviceView => ({
  id,
  name,
  link: "connected",
  error: null,
  lastSent: null,
  signals: signals.map(([sid, sname]) => ({
    id: sid,
    name: sname,
    byteCount: 4,
    characteristic: "0000fa02-0000-1000-8000-00805f9b34fb",
    write: "withoutResponse",
    expect: null,
    leadMs: null,
    measuredLeadMs: null,
  })),
  characteristics: [],
});
const mask = device("d-1", "MASK-5EBD14", [["sig-1", "Red"], ["sig-2", "Blue"]]);

describe("commandLabel", () => {
  it.each<[Command, string]>([
    [{ type: "Play" }, "Play"],
    [{ type: "PreviousSong" }, "Previous song"],
    [{ type: "ToggleGuide" }, "Toggle guide"],
    [{ type: "ReloadAudio" }, "ReloadAudio"],
    [{ type: "SelectSong", songId: "s" }, "SelectSong"],
    [{ type: "NextDeviceSignal", deviceId: "d-1" }, "Next signal — MASK-5EBD14"],
    [{ type: "NextDeviceSignal", deviceId: "gone" }, "Next signal — a removed device"],
    [{ type: "SendDeviceSignal", deviceId: "d-1", signalId: "sig-2" }, "Blue — MASK-5EBD14"],
    [{ type: "SendDeviceSignal", deviceId: "d-1", signalId: "sig-9" }, "A deleted signal — MASK-5EBD14"],
    [{ type: "SendDeviceSignal", deviceId: "gone", signalId: "sig-1" }, "A signal on a removed device"],
  ])("%j reads %s", (command, label) => {
    expect(commandLabel(command, [mask])).toBe(label);
  });
});

describe("describeTrigger", () => {
  it.each<[MidiTrigger, string, number]>([
    [{ kind: "controlChange", channel: 0, controller: 64 }, "CC 64 on channel 1", 64],
    [{ kind: "note", channel: 9, note: 36 }, "Note 36 on channel 10", 36],
    [{ kind: "programChange", channel: 15, program: 0 }, "Program 0 on channel 16", 0],
  ])("%j reads %s", (trigger, text, key) => {
    expect(describeTrigger(trigger)).toBe(text);
    expect(triggerKey(trigger)).toBe(key);
  });
});

describe("sameCommand", () => {
  it.each<[Command, Command, boolean]>([
    [{ type: "Play" }, { type: "Play" }, true],
    [{ type: "Play" }, { type: "Pause" }, false],
    [{ type: "SendDeviceSignal", deviceId: "d", signalId: "a" }, { type: "SendDeviceSignal", deviceId: "d", signalId: "b" }, false],
    [{ type: "SendDeviceSignal", deviceId: "d", signalId: "a" }, { type: "SendDeviceSignal", deviceId: "d", signalId: "a" }, true],
    [{ type: "NextDeviceSignal", deviceId: "d" }, { type: "NextDeviceSignal", deviceId: "e" }, false],
    [{ type: "SelectSongAt", index: 1 }, { type: "SelectSongAt", index: 2 }, true],
  ])("%j and %j: %s", (a, b, same) => {
    expect(sameCommand(a, b)).toBe(same);
  });
});

describe("deviceLearnables", () => {
  it("gives a device's Next, then each of its signals in order", () => {
    expect(deviceLearnables([mask]).map((l) => [commandKey(l.command), l.label])).toEqual([
      ['{"type":"NextDeviceSignal","deviceId":"d-1"}', "Next signal — MASK-5EBD14"],
      ['{"type":"SendDeviceSignal","deviceId":"d-1","signalId":"sig-1"}', "Red — MASK-5EBD14"],
      ['{"type":"SendDeviceSignal","deviceId":"d-1","signalId":"sig-2"}', "Blue — MASK-5EBD14"],
    ]);
  });
});
