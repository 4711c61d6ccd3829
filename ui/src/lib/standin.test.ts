// The preview backend's Bluetooth answers: none at all unless the page's address asks for the
// stand-in radio; with it, the core's refusals in the core's order, and the radio's reports later.
import { beforeEach, describe, expect, it } from "vitest";
import { createBrowserBridge, NO_ENGINE } from "./preview";
import { memoryStorage, useStorage } from "../test/storage";
import type { EngineBridge } from "./ipc";
import type { Event, EventEnvelope } from "../types/contracts";

beforeEach(() => useStorage(memoryStorage()));

const radio = () => new Promise((r) => setTimeout(r, 5));
const refusal = (p: Promise<unknown>) => p.then(() => "accepted", (e: Error) => e.message);

async function standIn() {
  const bridge = createBrowserBridge({ search: "?bluetooth=stand-in", standInTimes: { scan: 0, link: 0, send: 0 } });
  const events: Event[] = [];
  await bridge.subscribe((e: EventEnvelope) => events.push(e.event));
  await bridge.bluetoothScan();
  await radio();
  const heard = (await bridge.bluetoothScanState()).heard;
  const peripheral = (name: string | null) => heard.find((h) => h.name === name)!.peripheral;
  const mask = await bridge.deviceAdd(peripheral("MASK-5EBD14"));
  await radio();
  const glow = await bridge.deviceSignalSave(mask, { name: "Glow", characteristic: "fa02", hex: "01" });
  events.length = 0;
  return { bridge, events, mask, glow, peripheral };
}

describe("without the stand-in radio the preview reaches no device", () => {
  it("hears nothing, saves nothing and refuses every send", async () => {
    const bridge = createBrowserBridge();
    await bridge.bluetoothScan();
    await radio();
    expect(await bridge.bluetoothScanState()).toEqual({ scanning: false, heard: [], error: null });
    expect(await refusal(bridge.deviceAdd("C4:3D:1A:5E:BD:14"))).toBe(NO_ENGINE);
    expect(await refusal(bridge.songCueAdd("song-1", 1, "d", "s"))).toBe(NO_ENGINE);
    expect(await bridge.dispatch({ type: "SendDeviceSignal", deviceId: "d", signalId: "s" })).toEqual({ accepted: false, reason: NO_ENGINE });
  });
});

describe("the stand-in radio", () => {
  it("hears the strongest first, an unknown reading counting as strongest and no reading last, and marks saved ones", async () => {
    const { bridge, mask } = await standIn();
    const heard = (await bridge.bluetoothScanState()).heard;
    expect(heard.map((h) => [h.name, h.rssi])).toEqual([
      [null, 127],
      ["MASK-5EBD14", -58],
      [null, -66],
      ["FOG-7A21", -71],
      ["LIGHTBAR-2", -84],
    ]);
    expect(heard.filter((h) => h.deviceId !== null).map((h) => h.deviceId)).toEqual([mask]);
  });

  it("answers the core's refusals in the core's order", async () => {
    const { bridge, mask, glow } = await standIn();
    const cases: Array<[string, (b: EngineBridge) => Promise<unknown>, string]> = [
      ["not heard", (b) => b.deviceAdd("AA:AA"), "that device was not heard in the last scan; scan again"],
      ["a gone device", (b) => b.deviceConnect("device-9"), "that device is no longer saved"],
      ["a gone signal", (b) => b.deviceSignalRename(mask, "signal-9", "x"), "that signal no longer exists"],
      ["a blank name", (b) => b.deviceSignalRename(mask, glow, " \t"), "a signal needs a name"],
      ["bad hex before a bad name", (b) => b.deviceSignalSave(mask, { name: "", characteristic: "x", hex: "0g" }), '"g" at character 2 is not a hex digit'],
      ["a bad characteristic before a bad name", (b) => b.deviceSignalSave(mask, { name: "", characteristic: " 12345 ", hex: "01" }), '"12345" is not a characteristic'],
      ["a gone device after a good draft", (b) => b.deviceSignalSave("device-9", { name: "a", characteristic: "fa02", hex: "01" }), "that device is no longer saved"],
      ["a lead past what the core keeps", (b) => b.deviceSignalSave(mask, { name: "a", characteristic: "fa02", hex: "01", leadMs: 9999999999 }),
        "invalid args `draft` for command `device_signal_save`: invalid value: integer `9999999999`, expected u32"],
      ["a negative cue time", (b) => b.songCueAdd("song-1", -1, mask, glow), "a cue needs a time of 0:00 or later"],
      ["a cue past the end", (b) => b.songCueAdd("song-1", 232.6, mask, glow), "that time is past the end of the song"],
      ["a cue on a gone song", (b) => b.songCueAdd("song-9", 1, mask, glow), "that song is no longer in the library"],
      ["the play head elsewhere", (b) => b.songCueAddAtPlayhead("song-2", mask, glow), "load this song first; the play head is on another one"],
      ["a device without its signal", (b) => b.songCueUpdate("song-1", "cue-9", { deviceId: mask }), "choose one of that device's signals"],
      ["a gone cue", (b) => b.songCueDelete("song-1", "cue-9"), "that cue is no longer on this song"],
      ["moving to itself", (b) => b.deviceCuesMove(mask, mask, {}), "choose another device to move the cues to"],
      ["moving to a signal the target lacks", (b) => b.deviceCuesMove("device-9", mask, { s: "signal-9" }), "MASK-5EBD14 has no such signal (signal-9); pick one of its own"],
    ];
    for (const [name, call, text] of cases) expect([name, await refusal(call(bridge))]).toEqual([name, text]);
  });

  it("refuses every edit in Show Mode with its label, and still sends", async () => {
    const { bridge, mask, glow, events } = await standIn();
    await bridge.setMode("show");
    const cases: Array<[(b: EngineBridge) => Promise<unknown>, string]> = [
      [(b) => b.bluetoothScan(), "scan for Bluetooth devices"],
      [(b) => b.deviceForget(mask), "remove a Bluetooth device"],
      [(b) => b.deviceSignalSave(mask, { name: "", characteristic: "x", hex: "zz" }), "edit a Bluetooth signal"],
      [(b) => b.deviceSignalTest(mask, { name: "", characteristic: "x", hex: "zz" }), "test a Bluetooth signal"],
      [(b) => b.songCueAdd("song-1", 1, mask, glow), "edit song"],
    ];
    for (const [call, label] of cases) expect(await refusal(call(bridge))).toBe(`${label} is locked because Show Mode is active`);
    expect(await bridge.dispatch({ type: "SendDeviceSignal", deviceId: mask, signalId: glow })).toEqual({ accepted: true });
    await radio();
    expect(events.filter((e) => e.type === "DeviceSignalSent")).toEqual([{ type: "DeviceSignalSent", deviceId: mask, signalId: glow, acknowledged: false }]);
  });

  it("walks next in the musician's order, wrapping, and says so when a device has nothing to send", async () => {
    const { bridge, mask, glow, events, peripheral } = await standIn();
    const dim = await bridge.deviceSignalSave(mask, { name: "Dim", characteristic: "fa02", hex: "00" });
    const walk: Array<string | null> = [];
    for (let i = 0; i < 3; i++) {
      await bridge.dispatch({ type: "NextDeviceSignal", deviceId: mask });
      walk.push((await bridge.devices())[0].lastSent);
    }
    expect(walk).toEqual([glow, dim, glow]);
    const fog = await bridge.deviceAdd(peripheral("FOG-7A21"));
    await bridge.dispatch({ type: "NextDeviceSignal", deviceId: fog });
    expect(events.filter((e) => e.type === "DeviceSignalFailed")).toEqual([
      { type: "DeviceSignalFailed", deviceId: fog, signalId: null, reason: "FOG-7A21 has no signals to send" },
    ]);
  });

  it("a device let go while its link comes up stays let go", async () => {
    const { bridge, mask } = await standIn();
    await bridge.deviceDisconnect(mask);
    await bridge.deviceConnect(mask);
    await bridge.deviceDisconnect(mask);
    await radio();
    expect((await bridge.devices())[0].link).toBe("disconnected");
  });

  it("a test of a device that is not connected fails later, under the test's id", async () => {
    const { bridge, mask, events } = await standIn();
    await bridge.deviceDisconnect(mask);
    const id = await bridge.deviceSignalTest(mask, { name: "Try", characteristic: "fa02", hex: "01" });
    expect(events.filter((e) => e.type === "DeviceSignalFailed")).toEqual([
      { type: "DeviceSignalFailed", deviceId: mask, signalId: id, reason: "MASK-5EBD14 is not connected" },
    ]);
  });

  it("cues: placed after every cue at an earlier or equal time, moved, re-pointed and counted", async () => {
    const { bridge, mask, glow, peripheral } = await standIn();
    const first = await bridge.songCueAdd("song-1", 5, mask, glow);
    const second = await bridge.songCueAdd("song-1", 5, mask, glow);
    const third = await bridge.songCueAddAtPlayhead("song-1", mask, glow);
    const cues = async () => (await bridge.librarySnapshot())!.songs.find((s) => s.id === "song-1")!.cues;
    expect((await cues()).map((c) => [c.id, c.seconds])).toEqual([[third, 0], [first, 5], [second, 5]]);
    await bridge.songCueUpdate("song-1", third, { seconds: 5 });
    expect((await cues()).map((c) => c.id)).toEqual([first, second, third]);
    expect(await bridge.deviceUsage(mask)).toEqual({ signals: 1, songs: 1, cues: 3 });

    const fog = await bridge.deviceAdd(peripheral("FOG-7A21"));
    const puff = await bridge.deviceSignalSave(fog, { name: "Puff", characteristic: "ff01", hex: "02" });
    await bridge.deviceForget(mask);
    expect(await bridge.deviceCuesMove(mask, fog, {})).toBe(0);
    expect(await bridge.deviceCuesMove(mask, fog, { [glow]: puff })).toBe(3);
    expect((await cues()).map((c) => [c.deviceId, c.signalId])).toEqual(Array(3).fill([fog, puff]));
  });

  it("a song whose length is not measured yet has no known rate: cues wait until it has been played", async () => {
    const { bridge, mask, glow } = await standIn();
    await bridge.importDroppedFiles("setlist-1", ["Encore.wav"]);
    const encore = (await bridge.librarySnapshot())!.songs.find((s) => s.name === "Encore")!;
    expect(await refusal(bridge.songCueAdd(encore.id, 0, mask, glow))).toBe(
      "TESKA doesn't know this song's sample rate yet — play it once, then add cues",
    );
  });
});
