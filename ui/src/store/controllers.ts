// The MIDI mapping, the state of MIDI learn and the two-press Panic option, as the core holds them.
import { create } from "zustand";
import type { Binding, Command, LearnState, MidiTrigger } from "../types/contracts";
import { engineBridge } from "../lib/ipc";
import { failureText } from "../lib/utils";
import { checked } from "../lib/answers";

export interface ControllersState {
  bindings: Binding[];
  learn: LearnState;
  confirmPanic: boolean;
  error: string | null;
  refresh(): Promise<void>;
  setConfirmPanic(confirm: boolean): Promise<void>;
  startLearn(command: Command): Promise<void>;
  cancelLearn(): Promise<void>;
  acknowledgeLearn(): Promise<void>;
  unbind(trigger: MidiTrigger): Promise<void>;
}

export const useControllers = create<ControllersState>()((set, get) => {
  // Set while the read that directly follows a refused change runs: that read keeps the refusal.
  let keepRefusal = false;
  return {
    bindings: [],
    learn: { state: "idle" },
    confirmPanic: false,
    error: null,
    refresh: async () => {
      const keep = keepRefusal;
      keepRefusal = false;
      const bridge = engineBridge();
      try {
        const [bindings, learn, confirmPanic] = await Promise.all([
          bridge.controllerMapping(),
          bridge.controllerLearnState(),
          bridge.controllerConfirmPanic(),
        ]);
        checked("controller_mapping", bindings);
        checked("controller_learn_state", learn);
        checked("controller_confirm_panic", confirmPanic);
        set(keep ? { bindings, learn, confirmPanic } : { bindings, learn, confirmPanic, error: null });
      } catch (e) {
        set({ error: failureText(e) });
      }
    },
    setConfirmPanic: async (confirm) => {
      try {
        await engineBridge().controllerSetConfirmPanic(confirm);
        set({ confirmPanic: confirm, error: null });
      } catch (e) {
        set({ error: failureText(e) });
        keepRefusal = true;
        await get().refresh();
      }
    },
    // A rejection of these is not caught here: nothing is shown and no read follows.
    startLearn: async (command) => {
      await engineBridge().controllerLearnStart(command);
      await get().refresh();
    },
    cancelLearn: async () => {
      await engineBridge().controllerLearnCancel();
      await get().refresh();
    },
    acknowledgeLearn: async () => {
      await engineBridge().controllerLearnAcknowledge();
      await get().refresh();
    },
    unbind: async (trigger) => {
      await engineBridge().controllerUnbind(trigger);
      await get().refresh();
    },
  };
});
