// A stand-in radio for the preview backend, switched on only by the page's address
// (?bluetooth=stand-in): a few made-up stage devices in the air that a page can scan, save,
// connect, write signals for and send to, and the song cues that point at them. Without that
// address the preview reaches no device at all, so a broken Bluetooth path can never look like a
// working one by accident; with it, the devices page, the signal editor and the song cues can be
// laid out and walked through without a radio.
//
// Every device and cue command answers as the core does, with the core's texts, in the core's
// order of checks. What the radio itself does (a scan's results, a link coming up, a write going
// out) arrives later, as the Bluetooth hub's reports do.
import type {
  CharacteristicView,
  Command,
  CommandOutcome,
  DeviceId,
  DeviceUsage,
  DeviceView,
  EngineSnapshot,
  Event,
  HeardView,
  LibraryView,
  LinkView,
  ScanView,
  SignalDraft,
  SignalId,
  SongView,
  TimelineCueView,
  WriteView,
} from "../types/contracts";
import type { EngineBridge } from "./bridge";
import { formatHex, readCharacteristic, readHex } from "./signals";
import { trimWhiteSpace } from "./utils";

/** How long the stand-in radio takes, in milliseconds. */
export interface StandInTimes {
  /** A scan, from start to results (the core's lasts 12 s; a page need not wait that long). */
  scan: number;
  /** A link, from asked to up. */
  link: number;
  /** A write, from asked to its outcome. */
  send: number;
}

export const STAND_IN_TIMES: StandInTimes = { scan: 1500, link: 400, send: 60 };

const full = (short: string) => `0000${short}-0000-1000-8000-00805f9b34fb`;
const characteristic = (short: string, service: string, write: boolean, withoutReply: boolean, notify: boolean): CharacteristicView => ({
  uuid: full(short),
  service: full(service),
  canWrite: write,
  canWriteWithoutResponse: withoutReply,
  canNotify: notify,
});

interface Peripheral {
  peripheral: string;
  name: string | null;
  rssi: number | null;
  characteristics: CharacteristicView[];
}

/**
 * What the stand-in radio hears: a mask with one writable characteristic and one that replies, a
 * fog machine that takes data on two (the case where a signal must say which), a light bar at the
 * edge of range, and two peripherals that advertise no name, one of them with a reading the
 * platform does not know.
 */
export const STAND_IN_AIR: readonly Peripheral[] = [
  {
    peripheral: "C4:3D:1A:5E:BD:14",
    name: "MASK-5EBD14",
    rssi: -58,
    characteristics: [characteristic("fa02", "fa00", true, true, false), characteristic("fa03", "fa00", false, false, true)],
  },
  {
    peripheral: "D0:22:7A:21:00:07",
    name: "FOG-7A21",
    rssi: -71,
    characteristics: [
      characteristic("ff01", "ff00", false, true, false),
      characteristic("ff02", "ff00", true, false, false),
      characteristic("ff03", "ff00", false, false, true),
    ],
  },
  { peripheral: "E8:11:B4:02:9C:40", name: "LIGHTBAR-2", rssi: -84, characteristics: [characteristic("2a06", "1802", true, true, false)] },
  { peripheral: "5A:90:13:77:C1:0E", name: null, rssi: -66, characteristics: [] },
  { peripheral: "6B:01:FF:20:3D:9A", name: null, rssi: 127, characteristics: [] },
];

interface StoredSignal {
  id: SignalId;
  name: string;
  bytes: number[];
  characteristic: string;
  write: WriteView;
  expect: { characteristic: string; prefix: number[] } | null;
  leadMs: number | null;
  /** Confirmed delays of this machine, in milliseconds. */
  delays: number[];
}

interface StoredDevice {
  id: DeviceId;
  name: string;
  signals: StoredSignal[];
  peripheral: string;
  link: LinkView;
  error: string | null;
  lastSent: SignalId | null;
}

export interface StandInContext {
  library: LibraryView;
  snap: EngineSnapshot;
  publish(event: Event): void;
  newId(kind: string): string;
  times?: StandInTimes;
}

type RadioOps = Pick<
  EngineBridge,
  | "devices"
  | "bluetoothScan"
  | "bluetoothScanState"
  | "deviceAdd"
  | "deviceConnect"
  | "deviceDisconnect"
  | "deviceForget"
  | "deviceSignalHex"
  | "deviceSignalSave"
  | "deviceSignalTest"
  | "deviceSignalRename"
  | "deviceSignalMove"
  | "deviceSignalDelete"
  | "deviceSignalLoadFile"
  | "deviceReplace"
  | "deviceUsage"
  | "deviceCuesMove"
  | "songCueAdd"
  | "songCueAddAtPlayhead"
  | "songCueUpdate"
  | "songCueDelete"
>;

export interface StandInRadio {
  operations: RadioOps;
  /** `SendDeviceSignal` and `NextDeviceSignal`: accepted, their outcome published later. */
  dispatch(command: Extract<Command, { type: "SendDeviceSignal" | "NextDeviceSignal" }>): CommandOutcome;
}

const U32_MAX = 4294967295;

class Refusal extends Error {}

/** The middle value of the delays, or the mean of the two middle ones. */
function median(values: readonly number[]): number | null {
  if (values.length === 0) return null;
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 === 1 ? s[mid] : Math.round((s[mid - 1] + s[mid]) / 2);
}

export function createStandInRadio(ctx: StandInContext): StandInRadio {
  const { library, snap, publish, newId } = ctx;
  const times = ctx.times ?? STAND_IN_TIMES;
  const devices: StoredDevice[] = [];
  let heard: Peripheral[] = [];
  let scanning = false;
  let scanTimer: ReturnType<typeof setTimeout> | null = null;
  const linkTimers = new Map<DeviceId, ReturnType<typeof setTimeout>>();

  // Answers are settled promises, as every answer of the preview is; a refusal rejects with the core's text.
  const answer = <T>(work: () => T): Promise<T> => {
    try {
      return Promise.resolve(work());
    } catch (e) {
      return Promise.reject(e instanceof Refusal ? new Error(e.message) : e);
    }
  };
  const refuse = (text: string): never => {
    throw new Refusal(text);
  };
  const locked = (label: string) => {
    if (snap.showMode) refuse(`${label} is locked because Show Mode is active`);
  };
  const saved = (id: DeviceId): StoredDevice => devices.find((d) => d.id === id) ?? refuse("that device is no longer saved");
  const airOf = (peripheral: string) => STAND_IN_AIR.find((p) => p.peripheral === peripheral);
  const heardOf = (peripheral: string) =>
    heard.find((p) => p.peripheral === peripheral) ?? refuse("that device was not heard in the last scan; scan again");

  // ------------------------------------------------------------ the radio's own reports, later

  function setLink(device: StoredDevice, link: LinkView) {
    device.link = link;
    if (link === "connected") device.error = null;
    publish({ type: "DeviceConnectionChanged", deviceId: device.id });
  }

  function connectRadio(device: StoredDevice) {
    clearTimeout(linkTimers.get(device.id));
    setLink(device, "connecting");
    linkTimers.set(
      device.id,
      setTimeout(() => {
        linkTimers.delete(device.id);
        if (devices.includes(device)) setLink(device, "connected");
      }, times.link),
    );
  }

  function disconnectRadio(device: StoredDevice) {
    // A link still coming up never comes up after it was let go.
    clearTimeout(linkTimers.get(device.id));
    linkTimers.delete(device.id);
    setLink(device, "disconnected");
  }

  function write(device: StoredDevice, signal: StoredSignal) {
    if (device.link !== "connected") {
      publish({ type: "DeviceSignalFailed", deviceId: device.id, signalId: signal.id, reason: `${device.name} is not connected` });
      return;
    }
    setTimeout(() => {
      if (device.link !== "connected" || !devices.includes(device)) {
        publish({ type: "DeviceSignalFailed", deviceId: device.id, signalId: signal.id, reason: `${device.name} is not connected` });
        return;
      }
      const acknowledged = signal.expect !== null;
      // A confirmed write teaches the signal how long it takes on this machine.
      if (acknowledged) signal.delays.push(18 + ((signal.delays.length * 7) % 11));
      publish({ type: "DeviceSignalSent", deviceId: device.id, signalId: signal.id, acknowledged });
    }, times.send);
  }

  // ------------------------------------------------------------ views

  const deviceView = (d: StoredDevice): DeviceView => ({
    id: d.id,
    name: d.name,
    link: d.link,
    error: d.error,
    lastSent: d.lastSent,
    signals: d.signals.map((s) => ({
      id: s.id,
      name: s.name,
      byteCount: s.bytes.length,
      characteristic: s.characteristic,
      write: s.write,
      expect: s.expect ? { characteristic: s.expect.characteristic, prefix: formatHex(s.expect.prefix) } : null,
      leadMs: s.leadMs,
      measuredLeadMs: median(s.delays),
    })),
    characteristics: d.link === "connected" ? (airOf(d.peripheral)?.characteristics ?? []).map((c) => ({ ...c })) : [],
  });

  const heardView = (p: Peripheral): HeardView => ({
    peripheral: p.peripheral,
    name: p.name,
    rssi: p.rssi,
    deviceId: devices.find((d) => d.peripheral === p.peripheral)?.id ?? null,
  });

  // ------------------------------------------------------------ signals

  /** A draft checked as the core checks it, in its order: the bytes, where to, the name, the reply. */
  function signalOf(draft: SignalDraft, command: string): StoredSignal {
    if (draft.leadMs !== undefined && !(Number.isInteger(draft.leadMs) && draft.leadMs >= 0 && draft.leadMs <= U32_MAX)) {
      const what = Number.isInteger(draft.leadMs) ? `invalid value: integer \`${draft.leadMs}\`` : `invalid type: floating point \`${draft.leadMs}\``;
      refuse(`invalid args \`draft\` for command \`${command}\`: ${what}, expected u32`);
    }
    const bytes = readHex(draft.hex);
    if ("error" in bytes) return refuse(bytes.error);
    const to = readCharacteristic(draft.characteristic);
    if ("error" in to) return refuse(to.error);
    const name = trimWhiteSpace(draft.name);
    if (name === "") refuse("a signal needs a name");
    let expect: StoredSignal["expect"] = null;
    if (draft.expect) {
      const prefix = readHex(draft.expect.prefix);
      if ("error" in prefix) return refuse(prefix.error);
      const on = readCharacteristic(draft.expect.characteristic);
      if ("error" in on) return refuse(on.error);
      expect = { characteristic: on.uuid, prefix: prefix.bytes };
    }
    return {
      id: draft.id ?? newId("signal"),
      name,
      bytes: bytes.bytes,
      characteristic: to.uuid,
      write: draft.write ?? "withoutResponse",
      expect,
      leadMs: draft.leadMs ?? null,
      delays: [],
    };
  }

  const signalOfDevice = (device: StoredDevice, id: SignalId) =>
    device.signals.find((s) => s.id === id) ?? refuse("that signal no longer exists");

  // ------------------------------------------------------------ cues

  const rate = snap.sampleRate;
  const songOf = (id: string): SongView => library.songs.find((s) => s.id === id) ?? refuse("that song is no longer in the library");
  // The library view does not carry a song's rate: a song whose length the core has measured is one it has opened.
  const rateKnown = (song: SongView) => song.durationSeconds !== null;

  function positionOf(song: SongView, seconds: number): number {
    if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) refuse("a cue needs a time of 0:00 or later");
    if (!rateKnown(song)) refuse("TESKA doesn't know this song's sample rate yet — play it once, then add cues");
    const position = Math.round(seconds * rate);
    if (song.durationSeconds !== null && position > Math.round(song.durationSeconds * rate)) refuse("that time is past the end of the song");
    return position;
  }

  const cueView = (song: SongView, id: string, position: number, deviceId: DeviceId, signalId: SignalId): TimelineCueView => ({
    id,
    position,
    seconds: rateKnown(song) ? position / rate : null,
    deviceId,
    signalId,
  });

  /** Puts the cue after every cue at an earlier or equal position. */
  function place(song: SongView, cue: TimelineCueView) {
    const at = song.cues.findIndex((c) => c.position > cue.position);
    if (at < 0) song.cues.push(cue);
    else song.cues.splice(at, 0, cue);
  }

  const changed = () => publish({ type: "ProjectChanged" });

  // ------------------------------------------------------------ the operations

  const operations: RadioOps = {
    devices: () => answer(() => devices.map(deviceView)),
    bluetoothScanState: () =>
      answer((): ScanView => ({ scanning, heard: heard.map(heardView), error: null })),

    bluetoothScan: () =>
      answer(() => {
        locked("scan for Bluetooth devices");
        scanning = true;
        publish({ type: "BluetoothScanUpdated" });
        if (scanTimer !== null) clearTimeout(scanTimer);
        scanTimer = setTimeout(() => {
          scanTimer = null;
          // Strongest first, peripherals without a reading last.
          heard = [...STAND_IN_AIR].sort((a, b) => (b.rssi ?? -Infinity) - (a.rssi ?? -Infinity));
          scanning = false;
          publish({ type: "BluetoothScanUpdated" });
        }, times.scan);
      }),

    deviceAdd: (peripheral) =>
      answer(() => {
        locked("add a Bluetooth device");
        const hit = heardOf(peripheral);
        const name = hit.name ?? hit.peripheral;
        let device = devices.find((d) => d.name === name);
        if (device) {
          device.peripheral = peripheral;
        } else {
          const trimmed = trimWhiteSpace(name);
          if (trimmed === "") refuse("a device needs a name");
          device = { id: newId("device"), name: trimmed, signals: [], peripheral, link: "disconnected", error: null, lastSent: null };
          devices.push(device);
        }
        connectRadio(device);
        publish({ type: "DevicesChanged" });
        return device.id;
      }),

    deviceConnect: (id) =>
      answer(() => {
        locked("connect a Bluetooth device");
        connectRadio(saved(id));
      }),

    deviceDisconnect: (id) =>
      answer(() => {
        locked("disconnect a Bluetooth device");
        disconnectRadio(saved(id));
      }),

    deviceForget: (id) =>
      answer(() => {
        locked("remove a Bluetooth device");
        const device = saved(id);
        disconnectRadio(device);
        devices.splice(devices.indexOf(device), 1);
        // Its cues stay on their songs, and its footswitch bindings stay too.
        publish({ type: "DevicesChanged" });
      }),

    deviceReplace: (id, peripheral) =>
      answer(() => {
        locked("replace a Bluetooth device");
        const hit = heardOf(peripheral);
        const name = hit.name ?? hit.peripheral;
        if (devices.some((d) => d.id !== id && d.name === name)) {
          refuse(`${name} is already saved; remove it first, or replace that one instead`);
        }
        const device = saved(id);
        const trimmed = trimWhiteSpace(name);
        if (trimmed === "") refuse("a device needs a name");
        // The device keeps its identity, signals, bindings and cues; only the radio changes.
        if (device.peripheral !== peripheral) disconnectRadio(device);
        device.name = trimmed;
        device.peripheral = peripheral;
        device.error = null;
        connectRadio(device);
        publish({ type: "DevicesChanged" });
      }),

    deviceSignalHex: (id, signal) =>
      answer(() => {
        const bytes = devices.find((d) => d.id === id)?.signals.find((s) => s.id === signal)?.bytes;
        return bytes ? formatHex(bytes) : null;
      }),

    deviceSignalSave: (id, draft) =>
      answer(() => {
        locked("edit a Bluetooth signal");
        const signal = signalOf(draft, "device_signal_save");
        const device = saved(id);
        const at = device.signals.findIndex((s) => s.id === signal.id);
        if (at >= 0) device.signals[at] = { ...signal, delays: device.signals[at].delays };
        else device.signals.push(signal);
        publish({ type: "DevicesChanged" });
        return signal.id;
      }),

    deviceSignalTest: (id, draft) =>
      answer(() => {
        locked("test a Bluetooth signal");
        const signal = signalOf(draft, "device_signal_test");
        const device = devices.find((d) => d.id === id);
        if (!device) publish({ type: "DeviceSignalFailed", deviceId: id, signalId: signal.id, reason: "that device is no longer saved" });
        else write(device, signal);
        return signal.id;
      }),

    deviceSignalRename: (id, signal, name) =>
      answer(() => {
        locked("rename a Bluetooth signal");
        const trimmed = trimWhiteSpace(name);
        if (trimmed === "") refuse("a signal needs a name");
        signalOfDevice(saved(id), signal).name = trimmed;
        publish({ type: "DevicesChanged" });
      }),

    deviceSignalMove: (id, signal, index) =>
      answer(() => {
        locked("reorder Bluetooth signals");
        const device = saved(id);
        const moved = signalOfDevice(device, signal);
        device.signals.splice(device.signals.indexOf(moved), 1);
        device.signals.splice(Math.min(Math.max(0, index), device.signals.length), 0, moved);
        publish({ type: "DevicesChanged" });
      }),

    deviceSignalDelete: (id, signal) =>
      answer(() => {
        locked("delete a Bluetooth signal");
        const device = saved(id);
        // A signal already gone is no error; cues and bindings that point at it stay.
        device.signals = device.signals.filter((s) => s.id !== signal);
        publish({ type: "DevicesChanged" });
      }),

    // A browser page reads no file: the musician types or pastes the bytes here.
    deviceSignalLoadFile: () => answer(() => null),

    deviceUsage: (id) =>
      answer((): DeviceUsage => {
        const cues = library.songs.map((s) => s.cues.filter((c) => c.deviceId === id).length);
        return {
          signals: devices.find((d) => d.id === id)?.signals.length ?? 0,
          songs: cues.filter((n) => n > 0).length,
          cues: cues.reduce((a, b) => a + b, 0),
        };
      }),

    deviceCuesMove: (from, to, signals) =>
      answer(() => {
        if (from === to) refuse("choose another device to move the cues to");
        const target = saved(to);
        for (const id of Object.values(signals)) {
          if (!target.signals.some((s) => s.id === id)) refuse(`${target.name} has no such signal (${id}); pick one of its own`);
        }
        let moved = 0;
        for (const song of library.songs) {
          const matching = song.cues.filter((c) => c.deviceId === from && Object.prototype.hasOwnProperty.call(signals, c.signalId));
          if (matching.length === 0) continue;
          locked("edit song");
          for (const cue of matching) {
            cue.deviceId = to;
            cue.signalId = signals[cue.signalId];
          }
          moved += matching.length;
          changed();
        }
        return moved;
      }),

    songCueAdd: (songId, seconds, deviceId, signalId) =>
      answer(() => {
        if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) refuse("a cue needs a time of 0:00 or later");
        const song = songOf(songId);
        const position = positionOf(song, seconds);
        locked("edit song");
        const cue = cueView(song, newId("cue"), position, deviceId, signalId);
        place(song, cue);
        changed();
        return cue.id;
      }),

    songCueAddAtPlayhead: (songId, deviceId, signalId) =>
      answer(() => {
        if (snap.song !== songId) refuse("load this song first; the play head is on another one");
        const song = songOf(songId);
        locked("edit song");
        const cue = cueView(song, newId("cue"), snap.position, deviceId, signalId);
        place(song, cue);
        changed();
        return cue.id;
      }),

    songCueUpdate: (songId, cueId, change) =>
      answer(() => {
        const seconds = change.seconds ?? null;
        const position = seconds === null ? null : positionOf(songOf(songId), seconds);
        if ((change.deviceId ?? null) !== null && (change.signalId ?? null) === null) refuse("choose one of that device's signals");
        locked("edit song");
        const song = library.songs.find((s) => s.id === songId);
        const at = song ? song.cues.findIndex((c) => c.id === cueId) : -1;
        if (!song || at < 0) return refuse("that cue is no longer on this song");
        const cue = song.cues[at];
        if (change.signalId != null) {
          cue.signalId = change.signalId;
          if (change.deviceId != null) cue.deviceId = change.deviceId;
        }
        if (position !== null) {
          song.cues.splice(at, 1);
          place(song, cueView(song, cue.id, position, cue.deviceId, cue.signalId));
        }
        changed();
      }),

    songCueDelete: (songId, cueId) =>
      answer(() => {
        locked("edit song");
        const song = library.songs.find((s) => s.id === songId);
        const at = song ? song.cues.findIndex((c) => c.id === cueId) : -1;
        if (!song || at < 0) return refuse("that cue is no longer on this song");
        song.cues.splice(at, 1);
        changed();
      }),
  };

  function dispatch(command: Extract<Command, { type: "SendDeviceSignal" | "NextDeviceSignal" }>): CommandOutcome {
    const device = devices.find((d) => d.id === command.deviceId);
    if (command.type === "SendDeviceSignal") {
      if (!device) {
        publish({ type: "DeviceSignalFailed", deviceId: command.deviceId, signalId: command.signalId, reason: "that device is no longer saved" });
      } else {
        const signal = device.signals.find((s) => s.id === command.signalId);
        if (!signal) {
          publish({ type: "DeviceSignalFailed", deviceId: device.id, signalId: command.signalId, reason: "that signal no longer exists" });
        } else write(device, signal);
      }
      return { accepted: true };
    }
    if (!device) {
      publish({ type: "DeviceSignalFailed", deviceId: command.deviceId, signalId: null, reason: "that device is no longer saved" });
    } else if (device.signals.length === 0) {
      publish({ type: "DeviceSignalFailed", deviceId: device.id, signalId: null, reason: `${device.name} has no signals to send` });
    } else {
      // After the last one, and after one deleted since, the walk starts again at the first.
      const at = device.signals.findIndex((s) => s.id === device.lastSent);
      const signal = device.signals[at < 0 ? 0 : (at + 1) % device.signals.length];
      // The walk moves on even when the write then fails.
      device.lastSent = signal.id;
      write(device, signal);
    }
    return { accepted: true };
  }

  return { operations, dispatch };
}
