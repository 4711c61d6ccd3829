// How a Bluetooth signal's bytes and characteristics are read and written for people.
//
// Two readings of typed hex live here on purpose. `hexByteCount` is the editor's guide while the
// musician types: lenient, it only says whether the text looks like whole bytes yet. `readHex`
// is the core's own reading, with its texts: the one the preview backend answers with, so a page
// checked there sees the refusals the program gives.
import type { CharacteristicView, DeviceView } from "../types/contracts";
import { trimWhiteSpace } from "./utils";

/** The tail of the Bluetooth base UUID, after the 16-bit number's eight digits. */
const BASE_TAIL = "-0000-1000-8000-00805f9b34fb";
const SHORT = /^0000([0-9a-f]{4})-0000-1000-8000-00805f9b34fb$/i;
const HEX_DIGITS = /^[0-9a-f]*$/i;

/** A 16-bit characteristic on the Bluetooth base UUID as its four digits; any other text unchanged. */
export function shortUuid(uuid: string): string {
  const m = SHORT.exec(uuid);
  return m ? m[1].toLowerCase() : uuid;
}

/**
 * How many bytes the typed text holds, or null while it is not valid hex. Groups need not be whole
 * bytes: the digits of every group are read as one run, exactly as the core reads them.
 */
export function hexByteCount(text: string): number | null {
  const joined = text
    .split(/[\s:,-]+/)
    .map((piece) => piece.replace(/^0x/i, ""))
    .join("");
  if (joined === "" || joined.length % 2 !== 0 || !HEX_DIGITS.test(joined)) return null;
  return joined.length / 2;
}

/** The separators the core skips between groups: tab, line feed, form feed, carriage return, space, ",", "-", ":". */
const SEPARATORS = new Set(["\t", "\n", "\f", "\r", " ", ",", "-", ":"]);

/** Typed hex read as the core reads it: the bytes, or the core's text for the first fault. */
export function readHex(text: string): { bytes: number[] } | { error: string } {
  const chars = [...text];
  const nibbles: number[] = [];
  let groupStart = true;
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (SEPARATORS.has(c)) {
      groupStart = true;
      continue;
    }
    // "0x" is skipped at the start of the text and right after a separator.
    if (groupStart && c === "0" && (chars[i + 1] === "x" || chars[i + 1] === "X")) {
      i++;
      groupStart = false;
      continue;
    }
    const value = /^[0-9a-f]$/i.test(c) ? parseInt(c, 16) : -1;
    if (value < 0) return { error: `"${c}" at character ${i + 1} is not a hex digit` };
    nibbles.push(value);
    groupStart = false;
  }
  if (nibbles.length === 0) return { error: "there are no bytes to send" };
  if (nibbles.length % 2 !== 0) return { error: `the hex has an odd number of digits (${nibbles.length}); every byte needs two` };
  const bytes: number[] = [];
  for (let k = 0; k < nibbles.length; k += 2) bytes.push((nibbles[k] << 4) | nibbles[k + 1]);
  return { bytes };
}

/** Bytes as the core writes them: two lower-case digits each, a space between, a line break after every 16th. */
export function formatHex(bytes: readonly number[]): string {
  let out = "";
  bytes.forEach((b, i) => {
    if (i > 0) out += i % 16 === 0 ? "\n" : " ";
    out += b.toString(16).padStart(2, "0");
  });
  return out;
}

const HYPHENATED = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

/**
 * A characteristic as the core reads it: one to four hex digits (a leading "+" accepted) name a
 * 16-bit one on the Bluetooth base UUID; otherwise a UUID in one of its standard text forms. The
 * full UUID in lower-case hyphenated form, or the core's text.
 */
export function readCharacteristic(text: string): { uuid: string } | { error: string } {
  const trimmed = trimWhiteSpace(text);
  const digits = trimmed.startsWith("+") ? trimmed.slice(1) : trimmed;
  if (trimmed.length <= 4 && digits !== "" && HEX_DIGITS.test(digits)) {
    return { uuid: `0000${digits.toLowerCase().padStart(4, "0")}${BASE_TAIL}` };
  }
  let full: string | null = null;
  if (trimmed.length === 36) full = trimmed;
  else if (trimmed.length === 32 && HEX_DIGITS.test(trimmed)) {
    full = [trimmed.slice(0, 8), trimmed.slice(8, 12), trimmed.slice(12, 16), trimmed.slice(16, 20), trimmed.slice(20)].join("-");
  } else if (trimmed.length === 38 && trimmed.startsWith("{") && trimmed.endsWith("}")) full = trimmed.slice(1, -1);
  else if (trimmed.length === 45 && trimmed.startsWith("urn:uuid:")) full = trimmed.slice(9);
  if (full !== null && HYPHENATED.test(full)) return { uuid: full.toLowerCase() };
  return { error: `"${trimmed}" is not a characteristic` };
}

export const canWriteTo = (c: CharacteristicView) => c.canWrite || c.canWriteWithoutResponse;

/** A characteristic as the editor's lists name it: its short form, then what it can do. */
export function characteristicLabel(c: CharacteristicView): string {
  const can = [c.canWriteWithoutResponse && "write without reply", c.canWrite && "write", c.canNotify && "replies"].filter(Boolean);
  return `${shortUuid(c.uuid)} — ${can.join(", ")}`;
}

/** The one choice among `offered` that needs no guess: the only one, or the one every `used` entry already names. */
function settledChoice(offered: readonly CharacteristicView[], used: readonly string[]): string {
  if (offered.length === 1) return offered[0].uuid;
  if (used.length === 0) return "";
  const first = used[0].toLowerCase();
  if (used.some((u) => u.toLowerCase() !== first)) return "";
  return offered.find((c) => c.uuid.toLowerCase() === first)?.uuid ?? "";
}

/**
 * Where a new signal is sent, when that needs no guess: the device's only writable characteristic,
 * or the one all its saved signals already use while the device still offers it; else empty.
 */
export function defaultTarget(device: DeviceView, writable: readonly CharacteristicView[]): string {
  return settledChoice(
    writable,
    device.signals.map((s) => s.characteristic),
  );
}

/** The same rule for where replies come from, over the saved signals that expect one. */
export function defaultReplyChannel(device: DeviceView, notifying: readonly CharacteristicView[]): string {
  return settledChoice(
    notifying,
    device.signals.flatMap((s) => (s.expect ? [s.expect.characteristic] : [])),
  );
}

/** A signal's size: bytes below 1024, else kilobytes with one decimal (1536 bytes read 1.5 KB). */
export function signalSize(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`;
}

export interface Strength {
  bars: 0 | 1 | 2 | 3 | 4;
  /** The words for the accessible name and the tooltip. */
  words: string;
}

/** A signal reading as a phone's bars. A positive reading means the platform does not know it. */
export function strength(rssi: number | null): Strength {
  if (rssi === null || !Number.isFinite(rssi) || rssi > 0) return { bars: 0, words: "signal strength unknown" };
  const reading = ` (${rssi} dBm)`;
  if (rssi >= -60) return { bars: 4, words: `strong signal${reading}` };
  if (rssi >= -70) return { bars: 3, words: `good signal${reading}` };
  if (rssi >= -80) return { bars: 2, words: `fair signal${reading}` };
  return { bars: 1, words: `weak signal${reading}` };
}
