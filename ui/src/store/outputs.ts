// Where the sound goes, as the core says. What is reachable and why is the core's answer.
import { create } from "zustand";
import type { Mix, OutputsView, TrackRole } from "../types/contracts";
import { engineBridge } from "../lib/ipc";
import { failureText } from "../lib/utils";

export interface OutputsState {
  outputs: OutputsView | null;
  error: string | null;
  /** Whether `error` came from a failed read, which the next good read clears. */
  readFailed: boolean;
  refresh(): Promise<void>;
  assign(mix: Mix, device: string, channels: number[]): Promise<void>;
  clear(mix: Mix): Promise<void>;
  setInclude(role: TrackRole, included: boolean): Promise<void>;
  dismiss(): void;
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
    error: null,
    readFailed: false,
    refresh: async () => {
      try {
        const outputs = await engineBridge().outputs();
        set((s) => ({ outputs, error: s.readFailed ? null : s.error, readFailed: false }));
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
