import { ListMusic, RadioTower, type LucideIcon } from "lucide-react";
import type { IdleLoop, Mode } from "../types/contracts";

/** The text for each state of a raised idle loop. */
export const IDLE_UP_LABEL: Record<Exclude<IdleLoop, "down">, string> = {
  ready: "Ready for show",
  held: "Show stopped",
  over: "Show over",
};

export const MODE_LABEL: Record<Mode, string> = { backstage: "Backstage", show: "Show" };

export const MODE_DETAIL: Record<Mode, { label: string; icon: LucideIcon; purpose: string }> = {
  backstage: { label: "Backstage", icon: ListMusic, purpose: "Build the set, level it, wire the rig" },
  show: { label: "Show", icon: RadioTower, purpose: "Play the set. Everything else is locked" },
};
