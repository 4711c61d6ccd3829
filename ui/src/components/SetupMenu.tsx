import { useEffect, useRef, useState, type ReactNode } from "react";
import { Settings } from "lucide-react";
import { Button } from "./ui/button";
import { cn } from "../lib/utils";

/** A header button that drops a panel down under itself; closed, the panel stays in the document. */
export function SetupMenu({ icon, label, children }: { icon?: ReactNode; label: string; children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const wrapper = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (e: PointerEvent) => {
      if (wrapper.current && !wrapper.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  return (
    <div ref={wrapper} className="relative">
      <Button
        variant="outline"
        aria-label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        {icon ?? <Settings />}
        {label}
      </Button>
      <div
        role="menu"
        aria-label={label}
        hidden={!open}
        className={cn(
          "floating absolute right-0 top-full z-40 mt-2 max-h-[calc(100vh-6rem)] w-96 overflow-auto rounded-lg border border-border bg-card p-3 text-card-foreground xl:w-[27rem]",
          open && "flex flex-col gap-3",
        )}
      >
        {children}
      </div>
    </div>
  );
}
