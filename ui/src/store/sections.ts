// Carries the add-marker shortcut's request to the section strip.
import { create } from "zustand";
import type { Frames, SongId } from "../types/contracts";

export interface SectionRequest {
  song: SongId;
  frame: Frames;
}

export interface SectionRequestState {
  requested: SectionRequest | null;
  request(song: SongId, frame: Frames): void;
  clear(): void;
}

export const useSectionRequest = create<SectionRequestState>()((set) => ({
  requested: null,
  request: (song, frame) => set({ requested: { song, frame } }),
  clear: () => set({ requested: null }),
}));
