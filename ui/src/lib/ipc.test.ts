import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createDesktopBridge, engineBridge, isDesktopShell, setEngineBridge, videoUrl } from "./ipc";
import type { TeskaShell } from "./shell/types";

type Win = { __TESKA_SHELL__?: TeskaShell; navigator?: unknown };

function installShell() {
  const invoke = vi.fn((_command: string, _args?: Record<string, unknown>) => Promise.resolve(null as unknown));
  const stops: Record<string, ReturnType<typeof vi.fn>> = {};
  const handlers: Record<string, (p: unknown) => void> = {};
  const listen = vi.fn((event: string, handler: (p: unknown) => void) => {
    handlers[event] = handler;
    stops[event] = vi.fn();
    return Promise.resolve(stops[event] as unknown as () => void);
  });
  const shell: TeskaShell = { invoke, listen, openExternal: vi.fn(), mediaBase: "http://127.0.0.1:41234/s3cr3t/" };
  (globalThis as unknown as { window: Win }).window = { __TESKA_SHELL__: shell };
  return { invoke, listen, stops, handlers };
}

afterEach(() => {
  delete (globalThis as { window?: Win }).window;
});

describe("the desktop bridge sends exactly the core's arguments", () => {
  let shell: ReturnType<typeof installShell>;
  beforeEach(() => (shell = installShell()));

  it.each<[string, (b: ReturnType<typeof createDesktopBridge>) => Promise<unknown>, string, Record<string, unknown> | undefined]>([
    ["snapshot", (b) => b.snapshot(), "engine_snapshot", undefined],
    ["dispatch", (b) => b.dispatch({ type: "SelectSongAt", index: 2 }), "engine_dispatch", { command: { type: "SelectSongAt", index: 2 } }],
    ["seek", (b) => b.seek(96000), "transport_seek", { position: 96000 }],
    ["playFrom", (b) => b.playFrom("s-1", 10), "transport_play_from", { song: "s-1", position: 10 }],
    ["setMode", (b) => b.setMode("show"), "set_mode", { mode: "show" }],
    ["idleSetLevel 49.6", (b) => b.idleSetLevel(49.6), "idle_set_level", { level: 50 }],
    ["idleSetLevel 49.4", (b) => b.idleSetLevel(49.4), "idle_set_level", { level: 49 }],
    ["songCueUpdate", (b) => b.songCueUpdate("s", "c", { seconds: 3 }), "song_cue_update", { songId: "s", cueId: "c", seconds: 3, deviceId: null, signalId: null }],
    ["setlistImport", (b) => b.setlistImport(), "setlist_import", {}],
    ["setKeybinding null", (b) => b.setKeybinding("nextSong", null), "app_set_keybinding", { action: "nextSong", binding: null }],
    ["setlistSetEntryColor null", (b) => b.setlistSetEntryColor("l", "e", null), "setlist_set_entry_color", { setlist: "l", entry: "e", color: null }],
    ["deviceSignalSave", (b) => b.deviceSignalSave("d", { name: "n", characteristic: "fa02", hex: "01" }), "device_signal_save", { deviceId: "d", draft: { name: "n", characteristic: "fa02", hex: "01" } }],
    ["setMixOutput", (b) => b.setMixOutput("monitors", "umc", [3, 4]), "set_mix_output", { mix: "monitors", device: "umc", channels: [3, 4] }],
    ["applyStageLayout", (b) => b.applyStageLayout("umc"), "use_stage_layout", { device: "umc" }],
    ["outputs", (b) => b.outputs(), "outputs_snapshot", undefined],
  ])("%s", async (_name, call, command, args) => {
    await call(createDesktopBridge());
    expect(shell.invoke).toHaveBeenCalledTimes(1);
    expect(shell.invoke.mock.calls[0]).toEqual(args === undefined ? [command] : [command, args]);
  });

  it("passes the core's answer and its rejection through unchanged", async () => {
    shell.invoke.mockResolvedValueOnce({ accepted: true });
    await expect(createDesktopBridge().dispatch({ type: "Play" })).resolves.toEqual({ accepted: true });
    shell.invoke.mockRejectedValueOnce("that setlist is not in this show");
    await expect(createDesktopBridge().setlistDelete("x")).rejects.toBe("that setlist is not in this show");
  });

  it("maps the four drag events, and one stop ends all four", async () => {
    const states: string[] = [];
    const stop = await createDesktopBridge().watchDrags((s) => states.push(s));
    for (const e of ["shell://drag-enter", "shell://drag-over", "shell://drag-leave", "shell://drop"]) shell.handlers[e]({ paths: ["/x.wav"], x: 1, y: 2 });
    expect(states).toEqual(["over", "over", "left", "dropped"]);
    stop();
    expect(Object.values(shell.stops).map((s) => s.mock.calls.length)).toEqual([1, 1, 1, 1]);
  });

  it("hands the engine's envelopes to the subscriber and the output changes with no argument", async () => {
    const bridge = createDesktopBridge();
    const seen: unknown[] = [];
    await bridge.subscribe((e) => seen.push(e));
    await bridge.watchVideoOutput((...args: unknown[]) => seen.push(args.length));
    shell.handlers["engine://event"]({ sequence: 3, at: 0, event: { type: "ProjectChanged" } });
    shell.handlers["video://output-changed"](null);
    expect(seen).toEqual([{ sequence: 3, at: 0, event: { type: "ProjectChanged" } }, 0]);
  });

  it("refuses to import dropped files: the core takes them", async () => {
    await expect(createDesktopBridge().importDroppedFiles("s", ["/a.wav"])).rejects.toThrow("dropped files are imported by the core");
    expect(shell.invoke).not.toHaveBeenCalled();
  });
});

describe("choosing the bridge and media addresses", () => {
  it("a plain page gets the preview backend, and no media address", () => {
    setEngineBridge(null as never);
    expect(isDesktopShell()).toBe(false);
    const first = engineBridge();
    expect(first.kind).toBe("browser");
    expect(engineBridge()).toBe(first);
    expect(videoUrl("0b1c2d3e-aaaa-4bbb-8ccc-ddddeeeeffff")).toBeNull();
  });

  it("inside the shell the media address is the shell's base and the encoded id", () => {
    installShell();
    expect(isDesktopShell()).toBe(true);
    expect(videoUrl("a b/c")).toBe("http://127.0.0.1:41234/s3cr3t/a%20b%2Fc");
    setEngineBridge(null as never);
    expect(engineBridge().kind).toBe("desktop");
  });

  it("a replacement bridge is what every later call gets", () => {
    const replacement = { kind: "browser" } as never;
    setEngineBridge(replacement);
    expect(engineBridge()).toBe(replacement);
  });
});
