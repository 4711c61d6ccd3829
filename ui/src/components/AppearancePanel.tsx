import { Check } from "lucide-react";
import { SetupSection } from "./SetupSection";
import { useSettings } from "../store/settings";
import { THEMES, THEME_LABELS, THEME_SWATCH } from "../lib/theme";
import { cn } from "../lib/utils";
import type { Theme } from "../types/contracts";

function Swatch({ theme }: { theme: Theme }) {
  const c = THEME_SWATCH[theme];
  return (
    <span aria-hidden className="flex size-8 shrink-0 items-center justify-center rounded-full border border-border" style={{ background: c.outer }}>
      <span className="size-4 rounded-full border-2" style={{ background: c.inner, borderColor: c.band }} />
    </span>
  );
}

/** The Appearance page: the three appearances, the chosen one marked by a check as well as by colour. */
export function AppearancePanel() {
  const theme = useSettings((s) => s.theme);
  const setTheme = useSettings((s) => s.setTheme);
  return (
    <SetupSection title="Appearance" summary={THEME_LABELS[theme].label}>
      <div role="radiogroup" aria-label="Appearance" className="flex flex-col gap-2">
        {THEMES.map((t) => {
          const chosen = t === theme;
          return (
            <button
              key={t}
              type="button"
              role="radio"
              aria-checked={chosen}
              onClick={() => void setTheme(t)}
              className={cn(
                "flex w-full cursor-pointer items-center gap-3 rounded-lg border p-3 text-left",
                chosen ? "border-playing/50 bg-secondary" : "border-border hover:border-muted-foreground/40 hover:bg-secondary/50",
              )}
            >
              <Swatch theme={t} />
              <span className="flex min-w-0 flex-1 flex-col">
                <span className="text-sm">{THEME_LABELS[t].label}</span>
                <span className="truncate text-xs text-muted-foreground">{THEME_LABELS[t].description}</span>
              </span>
              {chosen && <Check aria-hidden className="size-4 text-playing" />}
            </button>
          );
        })}
      </div>
    </SetupSection>
  );
}
