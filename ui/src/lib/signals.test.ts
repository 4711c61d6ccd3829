import { describe, expect, it } from "vitest";
import {
  characteristicLabel,
  defaultReplyChannel,
  defaultTarget,
  formatHex,
  hexByteCount,
  readCharacteristic,
  readHex,
  shortUuid,
  signalSize,
  strength,
} from "./signals";
import type { CharacteristicView, DeviceView, SignalView } from "../types/contracts";

const full = (short: string) => `0000${short}-0000-1000-8000-00805f9b34fb`;
const ch = (short: string, can: Partial<CharacteristicView> = {}): CharacteristicView => ({
  uuid: full(short),
  service: full("fa00"),
  canWrite: false,
  canWriteWithoutResponse: false,
  canNotify: false,
  ...can,
});
const signal = (characteristic: string, expect: string | null = null): SignalView => ({
  id: `s-${characteristic}-${expect}`,
  name: "x",
  byteCount: 1,
  characteristic: full(characteristic),
  write: "withoutResponse",
  expect: expect === null ? null : { characteristic: full(expect), prefix: "c0" },
  leadMs: null,
  measuredLeadMs: null,
});
const device = (signals: SignalView[]): DeviceView => ({
  id: "d",
  name: "MASK",
  link: "connected",
  error: null,
  lastSent: null,
  signals,
  characteristics: [],
});

describe("the byte count while typing", () => {
  it.each<[string, number | null]>([
    ["0x01, 0X02:ff", 3],
    ["01 a0 ff 3c", 4],
    ["1 2 3 4", 2],
    ["01\u00a002", 2], // a no-break space is a separator to the count; the core refuses it
    ["01\u000b02", 2],
    ["0x", null],
    [" , : - ", null],
    ["", null],
    ["abc", null],
    ["01 zz", null],
    ["0x0a0x0b", null],
  ])("%j counts %j", (text, count) => expect(hexByteCount(text)).toBe(count));
});

describe("the core's reading of hex", () => {
  it.each<[string, number[] | string]>([
    ["0x01,0X02 ff", [1, 2, 255]],
    ["0A 1b:2C-3d,4e\tff", [0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0xff]],
    ["1 2", [0x12]],
    ["0x0a0x0b", '"x" at character 6 is not a hex digit'],
    ["01 zz", '"z" at character 4 is not a hex digit'],
    ["01 2", "the hex has an odd number of digits (3); every byte needs two"],
    ["0x", "there are no bytes to send"],
    [", ,", "there are no bytes to send"],
    ["01\u00a002", '"\u00a0" at character 3 is not a hex digit'],
    ["🎸01", '"🎸" at character 1 is not a hex digit'],
    ["01 🎸", '"🎸" at character 4 is not a hex digit'],
  ])("%j reads as %j", (text, result) =>
    expect(readHex(text)).toEqual(typeof result === "string" ? { error: result } : { bytes: result }),
  );

  it("writes sixteen bytes a line, as the core does", () => {
    expect(formatHex([0x0a, 0xff, 0])).toBe("0a ff 00");
    expect(formatHex(Array(17).fill(0x11))).toBe(`${Array(16).fill("11").join(" ")}\n11`);
  });
});

describe("characteristics", () => {
  it.each<[string, string]>([
    [" fa02 ", full("fa02")],
    ["+1", full("0001")],
    ["FA02", full("fa02")],
    ["{6F1C2B3A-4D5E-4F60-8A9B-0C1D2E3F4A5B}", "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"],
    ["urn:uuid:6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b", "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"],
    ["6f1c2b3a4d5e4f608a9b0c1d2e3f4a5b", "6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b"],
    ["-1", '"-1" is not a characteristic'],
    [" 12345 ", '"12345" is not a characteristic'],
    ["+", '"+" is not a characteristic'],
    ["", '"" is not a characteristic'],
  ])("%j reads as %j", (text, result) =>
    expect(readCharacteristic(text)).toEqual(result.startsWith('"') ? { error: result } : { uuid: result }),
  );

  it("a 16-bit one on the base UUID is shown short, in any case; any other text unchanged", () => {
    expect(shortUuid(full("fa02"))).toBe("fa02");
    expect(shortUuid(full("FA02").toUpperCase())).toBe("fa02");
    expect(shortUuid("6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b")).toBe("6f1c2b3a-4d5e-4f60-8a9b-0c1d2e3f4a5b");
  });

  it("is labelled with what it can do, in a fixed order", () => {
    expect(characteristicLabel(ch("fa02", { canWrite: true, canWriteWithoutResponse: true, canNotify: true }))).toBe(
      "fa02 — write without reply, write, replies",
    );
  });
});

describe("send to, never guessed", () => {
  const one = [ch("fa02", { canWrite: true })];
  const two = [ch("fa02", { canWrite: true }), ch("fa05", { canWriteWithoutResponse: true })];
  it.each<[string, CharacteristicView[], SignalView[], string]>([
    ["the only writable one", one, [], full("fa02")],
    ["two, and no signal yet", two, [], ""],
    ["two, every signal on one of them", two, [signal("fa05"), signal("fa05")], full("fa05")],
    ["two, signals split between them", two, [signal("fa05"), signal("fa02")], ""],
    ["two, every signal on one the device no longer offers", two, [signal("fa09")], ""],
    ["none offered while disconnected", [], [signal("fa02")], ""],
  ])("%s", (_name, writable, signals, target) => expect(defaultTarget(device(signals), writable)).toBe(target));

  it("the reply channel by the same rule, over the signals that expect a reply", () => {
    const notifying = [ch("fa03", { canNotify: true }), ch("fa04", { canNotify: true })];
    expect(defaultReplyChannel(device([signal("fa02", "fa04"), signal("fa02")]), notifying)).toBe(full("fa04"));
    expect(defaultReplyChannel(device([signal("fa02")]), notifying)).toBe("");
    expect(defaultReplyChannel(device([]), [notifying[0]])).toBe(full("fa03"));
  });
});

describe("what the page says of a signal and a reading", () => {
  it.each<[number, string]>([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
  ])("%d bytes read %s", (bytes, text) => expect(signalSize(bytes)).toBe(text));

  it.each<[number | null, number, string]>([
    [null, 0, "signal strength unknown"],
    [127, 0, "signal strength unknown"],
    [1, 0, "signal strength unknown"],
    [0, 4, "strong signal (0 dBm)"],
    [-60, 4, "strong signal (-60 dBm)"],
    [-61, 3, "good signal (-61 dBm)"],
    [-70, 3, "good signal (-70 dBm)"],
    [-71, 2, "fair signal (-71 dBm)"],
    [-80, 2, "fair signal (-80 dBm)"],
    [-81, 1, "weak signal (-81 dBm)"],
  ])("%j dBm: %d bars, %s", (rssi, bars, words) => expect(strength(rssi)).toEqual({ bars, words }));
});
