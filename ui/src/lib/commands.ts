import type { Command, DeviceView, MidiTrigger } from "../types/contracts";
import { advertisedName } from "./utils";

export interface LabelledCommand {
  command: Command;
  label: string;
}

/** The musician commands worth binding to a footswitch, apart from the devices' own. */
export const LEARNABLE: readonly LabelledCommand[] = [
  { command: { type: "Play" }, label: "Play" },
  { command: { type: "Pause" }, label: "Pause" },
  { command: { type: "Stop" }, label: "Stop" },
  { command: { type: "Restart" }, label: "Restart" },
  { command: { type: "PreviousSong" }, label: "Previous song" },
  { command: { type: "NextSong" }, label: "Next song" },
  { command: { type: "ToggleClick" }, label: "Toggle click" },
  { command: { type: "ToggleGuide" }, label: "Toggle guide" },
  { command: { type: "Panic" }, label: "Panic" },
];

export function deviceLearnables(devices: readonly DeviceView[]): LabelledCommand[] {
  const out: LabelledCommand[] = [];
  for (const d of devices) {
    out.push({ command: { type: "NextDeviceSignal", deviceId: d.id }, label: `Next signal — ${advertisedName(d.name)}` });
    for (const s of d.signals) {
      out.push({
        command: { type: "SendDeviceSignal", deviceId: d.id, signalId: s.id },
        label: `${s.name} — ${advertisedName(d.name)}`,
      });
    }
  }
  return out;
}

/** A command's name for people. A binding outlives what it points at, so a deleted signal is named as such. */
export function commandLabel(command: Command, devices: readonly DeviceView[]): string {
  if (command.type === "NextDeviceSignal") {
    const d = devices.find((x) => x.id === command.deviceId);
    return d ? `Next signal — ${advertisedName(d.name)}` : "Next signal — a removed device";
  }
  if (command.type === "SendDeviceSignal") {
    const d = devices.find((x) => x.id === command.deviceId);
    if (!d) return "A signal on a removed device";
    const s = d.signals.find((x) => x.id === command.signalId);
    return s ? `${s.name} — ${advertisedName(d.name)}` : `A deleted signal — ${advertisedName(d.name)}`;
  }
  const known = LEARNABLE.find((l) => l.command.type === command.type);
  return known ? known.label : command.type;
}

export function sameCommand(a: Command, b: Command): boolean {
  if (a.type !== b.type) return false;
  if (a.type === "NextDeviceSignal" && b.type === "NextDeviceSignal") return a.deviceId === b.deviceId;
  if (a.type === "SendDeviceSignal" && b.type === "SendDeviceSignal") {
    return a.deviceId === b.deviceId && a.signalId === b.signalId;
  }
  return true;
}

/** A command's JSON text: the value of a picker's option and a list key. */
export function commandKey(command: Command): string {
  return JSON.stringify(command);
}

/** The switch for people, channel shown one-based; the same wording as the core's. */
export function describeTrigger(trigger: MidiTrigger): string {
  const channel = ` on channel ${trigger.channel + 1}`;
  switch (trigger.kind) {
    case "note":
      return `Note ${trigger.note}${channel}`;
    case "controlChange":
      return `CC ${trigger.controller}${channel}`;
    case "programChange":
      return `Program ${trigger.program}${channel}`;
  }
}

export function triggerKey(trigger: MidiTrigger): number {
  switch (trigger.kind) {
    case "note":
      return trigger.note;
    case "controlChange":
      return trigger.controller;
    case "programChange":
      return trigger.program;
  }
}
