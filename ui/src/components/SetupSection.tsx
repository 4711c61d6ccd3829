import { createContext, useId, type ReactNode } from "react";

/** True around the page the settings dialog draws. */
export const SettingsPageContext = createContext(false);

export function SetupSection({ title, summary, children }: { title: string; summary?: ReactNode; children?: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className="flex flex-col gap-3">
      <div className="flex items-baseline gap-3 border-b border-border pb-2">
        <h2 id={id} className="flex-1 text-base font-semibold">
          {title}
        </h2>
        {summary !== undefined && <span className="text-xs text-muted-foreground">{summary}</span>}
      </div>
      {children}
    </section>
  );
}
