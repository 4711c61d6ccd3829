// The main window's mirror of the stage-video output: which displays exist, which one was
// chosen, whether the window is open.
import { useEffect } from "react";
import { create } from "zustand";
import type { VideoOutputView } from "../types/contracts";
import { engineBridge, type Unsubscribe } from "../lib/ipc";
import { failureText } from "../lib/utils";
import { checked } from "../lib/answers";

export interface VideoOutputState {
  output: VideoOutputView | null;
  error: string | null;
  watch(): Promise<Unsubscribe>;
  refresh(): Promise<void>;
  open(display: string): Promise<void>;
  close(): Promise<void>;
  dismiss(): void;
}

export const useVideoOutput = create<VideoOutputState>()((set, get) => ({
  output: null,
  error: null,
  refresh: async () => {
    try {
      set({ output: checked("video_output_snapshot", await engineBridge().videoOutputSnapshot()) });
    } catch (e) {
      set({ error: failureText(e) });
    }
  },
  // The window can open or close on its own, so the store re-reads rather than assumes.
  watch: async () => {
    await get().refresh();
    return engineBridge().watchVideoOutput(() => void get().refresh());
  },
  open: async (display) => {
    try {
      await engineBridge().videoOutputOpen(display);
      set({ error: null });
    } catch (e) {
      set({ error: failureText(e) });
    }
    await get().refresh();
  },
  close: async () => {
    try {
      await engineBridge().videoOutputClose();
      set({ error: null });
    } catch (e) {
      set({ error: failureText(e) });
    }
    await get().refresh();
  },
  dismiss: () => set({ error: null }),
}));

/** Keeps the store following the stage-video output while the calling component is mounted. */
export function useVideoOutputWatch() {
  useEffect(() => {
    let gone = false;
    let stop: Unsubscribe | null = null;
    useVideoOutput
      .getState()
      .watch()
      .then(
        (unwatch) => {
          if (gone) unwatch();
          else stop = unwatch;
        },
        () => {},
      );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
}
