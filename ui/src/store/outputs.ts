// Where the sound goes, as the core says. What is reachable and why is the core's answer.
import { create } from "zustand";
import type { AudioDeviceId, Mix, OutputsView, TrackRole } from "../types/contracts";
import { engineBridge } from "../lib/ipc";
import { failureText } from "../lib/utils";
import { checked } from "../lib/answers";

export interface OutputsState {
  outputs: OutputsView | null;
  /**
   * Every interface's name as the lists the core answered gave it, by id, the latest winning. A
   * lost interface is no longer listed, and is still named as the musician knows it.
   */
  names: Record<AudioDeviceId, string>;
  error: string | null;
  /** Whether `error` came from a failed read, which the next good read clears. */
  readFailed: boolean;
  refresh(): Promise<void>;
  assign(mix: Mix, device: string, channels: number[]): Promise<void>;
  clear(mix: Mix): Promise<void>;
  setInclude(role: TrackRole, included: boolean): Promise<void>;
  dismiss(): void;
}

function namesSeen(known: Record<AudioDeviceId, string>, outputs: OutputsView): Record<AudioDeviceId, string> {
  // Built as own members, so no id (not even "__proto__") is taken for something else.
  return Object.fromEntries([...Object.entries(known), ...outputs.devices.map((d) => [d.id, d.name])]);
}

/** The interface as the musician knows it: its name from the lists seen; its id for one never seen. */
export function interfaceName(names: Record<AudioDeviceId, string>, id: AudioDeviceId): string {
  return Object.hasOwn(names, id) ? names[id] : id;
}

export const useOutputs = create<OutputsState>()((set, get) => {
  // A refused change stays on screen across the page's polling reads: a refusal that
  // vanished before it could be read would be no refusal at all.
  async function change(action: () => Promise<void>) {
    try {
      await action();
      set({ error: null, readFailed: false });
    } catch (e) {
      set({ error: failureText(e), readFailed: false });
    }
    await get().refresh();
  }
  return {
    outputs: null,
    names: {},
    error: null,
    readFailed: false,
    refresh: async () => {
      try {
        const outputs = checked("outputs_snapshot", await engineBridge().outputs());
        set((s) => ({ outputs, names: namesSeen(s.names, outputs), error: s.readFailed ? null : s.error, readFailed: false }));
      } catch (e) {
        set({ error: failureText(e), readFailed: true });
      }
    },
    assign: (mix, device, channels) => change(() => engineBridge().setMixOutput(mix, device, channels)),
    clear: (mix) => change(() => engineBridge().clearMixOutput(mix)),
    setInclude: (role, included) => change(() => engineBridge().setMonitorInclude(role, included)),
    dismiss: () => set({ error: null, readFailed: false }),
  };
});
