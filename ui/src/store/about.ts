// The running build as the core answers it: the packaged application's own version, never the
// front end's package version, which tracks its workspace and not the product.
import { create } from "zustand";
import type { AppInfo } from "../types/contracts";
import { engineBridge } from "../lib/ipc";

export interface AboutState {
  info: AppInfo | null;
  refresh(): Promise<void>;
}

export const useAbout = create<AboutState>()((set) => ({
  info: null,
  refresh: async () => {
    try {
      set({ info: await engineBridge().appInfo() });
    } catch {
      // The version is informational, never worth a banner: the last value read stays.
    }
  },
}));
