// Everything that is not the setlist, in one place: the rig wired to the stage (outputs,
// controllers, Bluetooth devices) and the application itself. A modal dialog rather than a
// drop-down, because nothing in it is done mid-song: while it is open it covers the set.
import { useEffect, useRef, useState, type ComponentType, type KeyboardEvent, type PointerEvent } from "react";
import { Settings, X } from "lucide-react";
import { Button } from "./ui/button";
import { SettingsPageContext } from "./SetupSection";
import { OutputsPanel } from "./OutputsPanel";
import { AppearancePanel } from "./AppearancePanel";
import { KeyboardShortcutsPanel } from "./KeyboardShortcutsPanel";
import { AboutPanel } from "./AboutPanel";
import { ControllersPage } from "./settings/ControllersPage";
import { BluetoothDevicesPage } from "./settings/BluetoothDevicesPage";
import { cn } from "../lib/utils";

export interface SettingsPage {
  title: string;
  panel: ComponentType;
}

export const GROUPS: readonly { name: string; pages: readonly SettingsPage[] }[] = [
  {
    name: "Rig",
    pages: [
      { title: "Outputs", panel: OutputsPanel },
      { title: "Controllers", panel: ControllersPage },
      { title: "Bluetooth devices", panel: BluetoothDevicesPage },
    ],
  },
  {
    name: "Application",
    pages: [
      { title: "Appearance", panel: AppearancePanel },
      { title: "Keyboard Shortcuts", panel: KeyboardShortcutsPanel },
      { title: "About", panel: AboutPanel },
    ],
  },
];

/** The six pages in menu order, the order the arrow keys walk. */
export const PAGES: readonly SettingsPage[] = GROUPS.flatMap((g) => g.pages);

/** The page the dialog starts on: the question asked first at every soundcheck. */
export const FIRST = "Outputs";

export const tabId = (title: string) => `settings-tab-${title.toLowerCase().replace(/\s+/g, "-")}`;
const PAGE_ID = "settings-page";

export function SettingsDialog() {
  const [open, setOpen] = useState(false);
  // Survives closing and reopening while Backstage stays up: the dialog reopens on the page last looked at.
  const [current, setCurrent] = useState(FIRST);
  const trigger = useRef<HTMLButtonElement>(null);
  const tabs = useRef(new Map<string, HTMLButtonElement>());

  const close = () => {
    setOpen(false);
    trigger.current?.focus();
  };
  const closeRef = useRef(close);
  closeRef.current = close;

  useEffect(() => {
    if (!open) return;
    tabs.current.get(current)?.focus();
    // A key another handler already took is not for the dialog: Escape while a shortcut is
    // being recorded cancels the recording and must not also close the dialog around it.
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) closeRef.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
    // Only when the dialog opens: choosing a page leaves the focus where the musician put it.
  }, [open]);

  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    // Held back from the main window's next-song and previous-song shortcuts.
    e.preventDefault();
    e.stopPropagation();
    const at = PAGES.findIndex((p) => p.title === current);
    const step = e.key === "ArrowDown" ? 1 : -1;
    const next = PAGES[(at + step + PAGES.length) % PAGES.length].title;
    setCurrent(next);
    tabs.current.get(next)?.focus();
  };

  // It closes as a press goes down on the dimming itself; one that goes down inside the dialog
  // never closes it, wherever it is released.
  const onBackdrop = (e: PointerEvent<HTMLDivElement>) => {
    if (e.target === e.currentTarget) close();
  };

  const Page = (PAGES.find((p) => p.title === current) ?? PAGES[0]).panel;
  return (
    <>
      <Button ref={trigger} variant="outline" aria-haspopup="dialog" aria-expanded={open} onClick={() => setOpen(true)}>
        <Settings />
        Settings
      </Button>
      {open && (
        <div onPointerDown={onBackdrop} className="fixed inset-0 z-50 flex items-center justify-center bg-stage/60 p-4">
          <div
            role="dialog"
            aria-modal="true"
            aria-label="Settings"
            className="floating flex h-[min(44rem,90vh)] w-full max-w-[56rem] overflow-hidden rounded-xl border border-border bg-card text-card-foreground"
          >
            <nav className="flex w-52 shrink-0 flex-col gap-3 overflow-y-auto border-r border-border p-4">
              <h2 className="text-base font-semibold">Settings</h2>
              <div role="tablist" aria-label="Settings pages" aria-orientation="vertical" onKeyDown={onMenuKey} className="flex flex-col gap-3">
                {GROUPS.map((group) => (
                  <div key={group.name} className="flex flex-col gap-0.5">
                    <span className="label px-2 pb-1 text-muted-foreground">{group.name}</span>
                    {group.pages.map((page) => {
                      const selected = page.title === current;
                      return (
                        <button
                          key={page.title}
                          ref={(el) => {
                            if (el) tabs.current.set(page.title, el);
                            else tabs.current.delete(page.title);
                          }}
                          type="button"
                          role="tab"
                          id={tabId(page.title)}
                          aria-selected={selected}
                          aria-controls={PAGE_ID}
                          tabIndex={selected ? 0 : -1}
                          onClick={() => setCurrent(page.title)}
                          className={cn(
                            "cursor-pointer rounded-md px-2 py-1.5 text-left text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring",
                            selected ? "bg-secondary font-medium text-foreground" : "text-muted-foreground hover:bg-secondary/50",
                          )}
                        >
                          {page.title}
                        </button>
                      );
                    })}
                  </div>
                ))}
              </div>
            </nav>
            <div className="relative flex min-w-0 flex-1 flex-col">
              <Button variant="ghost" size="sm" className="absolute right-2 top-2 z-10 w-8 px-0" aria-label="Close settings" onClick={close}>
                <X />
              </Button>
              <div id={PAGE_ID} role="tabpanel" aria-labelledby={tabId(current)} className="min-h-0 flex-1 overflow-y-auto p-5 pr-12">
                <SettingsPageContext.Provider value={true}>
                  <Page key={current} />
                </SettingsPageContext.Provider>
              </div>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
