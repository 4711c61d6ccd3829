// The soundcheck answer to "will this be heard, and by whom?": the PA (what the audience hears)
// and the band monitors (the one mix every musician shares), each with its own interface and
// outputs. What is reachable and why is the core's answer; the page only offers what the chosen
// interface reports having. Every output number here is one-based, as every interface is labelled.
import { useEffect, type ReactNode } from "react";
import { Headphones, Speaker } from "lucide-react";
import { Button } from "./ui/button";
import { SetupSection } from "./SetupSection";
import { useEngine } from "../store/engine";
import { useOutputs } from "../store/outputs";
import { RELIST_EVERY_MS, outputChoices, pairLabel } from "../lib/outputs";
import { levelsOn, outsideLevelNotice } from "../lib/mixer";
import { cn, plural } from "../lib/utils";
import type { AudioDeviceInfo, Mix, MixView, OutsideLevel, TrackRole } from "../types/contracts";

/**
 * Nothing tells the program that an interface was plugged in, so while the page is on screen it
 * lists the interfaces again every two seconds: one plugged in at soundcheck arrives without
 * closing anything.
 */
export function useOutputsWhileOpen() {
  useEffect(() => {
    const read = () => void useOutputs.getState().refresh();
    read();
    const timer = setInterval(read, RELIST_EVERY_MS);
    return () => clearInterval(timer);
  }, []);
}

function interfaceLabel(device: AudioDeviceInfo): string {
  const outputs = plural(device.outputChannels, "output");
  return device.isDefault ? `${device.name} (${outputs}, default)` : `${device.name} (${outputs})`;
}

const LIST = "h-8 w-full min-w-0 rounded-md border border-input bg-background px-2 text-sm disabled:opacity-40";
// Values of the interface list; ids are opaque text and never parsed.
const NOT_ROUTED = "";
const listed = (id: string) => `device:${id}`;
const STORED_INTERFACE = "stored-interface";
const STORED_OUTPUTS = "stored-outputs";

/**
 * Where the loaded song plays a mix now, beside where the routing sends it: null when no song is
 * open or the mix has nothing to play; `good` when it plays where the routing names (or, without
 * a target, anywhere).
 */
export function playingNow(view: MixView, songOpen: boolean, expected: boolean): { text: string; good: boolean } | null {
  if (!songOpen) return null;
  const playingOn = view.playingOn ?? null;
  if (playingOn === null) return expected ? { text: "The loaded song plays nothing here now", good: false } : null;
  const name = view.playingOnName ?? playingOn;
  if (view.device === null || playingOn === view.device) return { text: `Playing on ${name} now`, good: true };
  return { text: `Playing on ${name} now, not on ${view.deviceName ?? view.device}`, good: false };
}

interface MixCardProps {
  view: MixView;
  /** What the engine plays of this mix now; null when nothing is to say. */
  playing: { text: string; good: boolean } | null;
  title: string;
  audience: string;
  description: string;
  icon: ReactNode;
  devices: AudioDeviceInfo[];
  /** This mix's streams muted or turned down in the desktop's system mixer. */
  outside: OutsideLevel[];
  onAssign: (device: string, channels: number[]) => void;
  onClear: () => void;
  children?: ReactNode;
}

function MixCard({ view, playing, title, audience, description, icon, devices, outside, onAssign, onClear, children }: MixCardProps) {
  const first = view.channels[0] ?? 1;
  const target = view.device === null ? undefined : devices.find((d) => d.id === view.device);
  const targetChoices = target ? outputChoices(target.outputChannels) : [];
  const keepsFirst = targetChoices.some((c) => c.channels[0] === first);
  const storedEntry = (target && !keepsFirst) || (!target && view.channels.length > 0);

  const interfaceValue = view.device === null ? NOT_ROUTED : target ? listed(target.id) : STORED_INTERFACE;
  const outputValue = view.device === null ? NOT_ROUTED : target && keepsFirst ? String(first) : storedEntry ? STORED_OUTPUTS : NOT_ROUTED;

  const chooseInterface = (value: string) => {
    if (value === NOT_ROUTED) return onClear();
    // The stored interface, not connected here: a configuration made at home stays as it is.
    if (value === STORED_INTERFACE) return;
    const device = devices.find((d) => listed(d.id) === value);
    if (!device) return;
    const choices = outputChoices(device.outputChannels);
    // Keep the pair when the new interface has it; otherwise its first choice. An interface with
    // no outputs leaves nothing to route to.
    const keep = choices.find((c) => c.channels[0] === first) ?? choices[0];
    if (!keep) return onClear();
    onAssign(device.id, keep.channels);
  };

  const chooseOutput = (value: string) => {
    if (value === NOT_ROUTED || !target) return onClear();
    if (value === STORED_OUTPUTS) return;
    const choice = targetChoices.find((c) => String(c.channels[0]) === value);
    if (choice) onAssign(target.id, choice.channels);
  };

  // Never good while the loaded song plays the mix elsewhere or nowhere.
  const reachable = view.reachable && (playing === null || playing.good);
  const mark = reachable ? `${title} is reachable` : (view.problem ?? playing?.text ?? "not routed");
  const tooltip = view.problem ?? (reachable ? "reaches the interface" : (playing?.text ?? "not routed"));
  return (
    <section aria-label={title} className="raised flex flex-col gap-3 rounded-lg border border-border bg-elevated p-4">
      <div className="flex items-center gap-2">
        <span className="text-muted-foreground [&_svg]:size-4">{icon}</span>
        <h3 className="text-sm font-semibold">{title}</h3>
        <span className="label rounded-full border border-border px-2 py-0.5 text-muted-foreground">{audience}</span>
        <span className="flex-1" />
        <span role="img" aria-label={mark} title={tooltip} className={reachable ? "text-playing" : "text-paused"}>
          {reachable ? "●" : "○"}
        </span>
      </div>
      <p className="text-xs text-muted-foreground">{description}</p>
      <div className="grid grid-cols-[3fr_2fr] gap-2">
        <select aria-label={`${title} interface`} value={interfaceValue} onChange={(e) => chooseInterface(e.target.value)} className={LIST}>
          <option value={NOT_ROUTED}>Not routed</option>
          {devices.map((d) => (
            <option key={d.id} value={listed(d.id)}>
              {interfaceLabel(d)}
            </option>
          ))}
          {view.device !== null && !target && <option value={STORED_INTERFACE}>{view.device} (not connected)</option>}
        </select>
        <select
          aria-label={`${title} output`}
          value={outputValue}
          disabled={!target}
          onChange={(e) => chooseOutput(e.target.value)}
          className={LIST}
        >
          <option value={NOT_ROUTED}>Not routed</option>
          {targetChoices.map((c) => (
            <option key={c.channels[0]} value={String(c.channels[0])}>
              {c.label}
            </option>
          ))}
          {storedEntry && <option value={STORED_OUTPUTS}>{pairLabel(first)}</option>}
        </select>
      </div>
      {view.problem !== null && <p className="text-xs text-paused">{view.problem}</p>}
      {playing !== null && (
        <p aria-label={`${title} now`} className={cn("text-xs", playing.good ? "text-muted-foreground" : "text-paused")}>
          {playing.text}
        </p>
      )}
      {outside.map((level, i) => (
        <p key={`${i}:${level.output}`} className="text-xs text-paused">
          {outsideLevelNotice(level)}
        </p>
      ))}
      {children}
    </section>
  );
}

function MonitorSwitch({ label, on, onChange }: { label: string; on: boolean; onChange: (on: boolean) => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      onClick={() => onChange(!on)}
      className="flex w-full cursor-pointer items-center gap-3 rounded-md px-1 py-1.5 text-left text-sm outline-none hover:bg-secondary/50 focus-visible:ring-2 focus-visible:ring-ring"
    >
      <span className="flex-1">{label}</span>
      {/* Drawn by hand so the state reads at a glance across a dark stage. */}
      <span
        aria-hidden
        className={cn(
          "flex h-5 w-9 shrink-0 items-center rounded-full border px-0.5 transition-colors",
          on ? "justify-end border-playing bg-playing" : "justify-start border-border bg-secondary",
        )}
      >
        <span className={cn("size-3.5 rounded-full", on ? "bg-background" : "bg-muted-foreground")} />
      </span>
    </button>
  );
}

const SWITCHES: { label: string; role: TrackRole; key: "monitorBacking" | "monitorClick" | "monitorGuide" }[] = [
  { label: "Include Backing in Monitors", role: "backing", key: "monitorBacking" },
  { label: "Include Click in Monitors", role: "click", key: "monitorClick" },
  { label: "Include Guide in Monitors", role: "guide", key: "monitorGuide" },
];

// One list for "every stream at full level", so the engine store's selector stays stable.
const FULL_LEVEL: OutsideLevel[] = [];

export function OutputsPanel() {
  useOutputsWhileOpen();
  const outputs = useOutputs((s) => s.outputs);
  // What the system mixer did to the streams is in the engine's snapshot, read again while it lasts.
  const outsideLevels = useEngine((s) => s.snapshot?.outsideLevels ?? FULL_LEVEL);
  const error = useOutputs((s) => s.error);
  const { assign, clear, setInclude, dismiss } = useOutputs.getState();
  const devices = outputs?.devices ?? [];

  const summary =
    devices.length > 0 ? (
      <span className="text-muted-foreground">{plural(devices.length, "interface")}</span>
    ) : (
      <span className="text-paused">no interface connected</span>
    );
  const on = (mix: Mix) => ({
    onAssign: (device: string, channels: number[]) => void assign(mix, device, channels),
    onClear: () => void clear(mix),
  });

  return (
    <SetupSection title="Outputs" summary={summary}>
      {error !== null && (
        <div role="alert" className="flex items-center gap-2 text-sm text-danger">
          <span className="min-w-0 flex-1 break-words">{error}</span>
          <Button variant="ghost" size="sm" onClick={dismiss}>
            Dismiss
          </Button>
        </div>
      )}
      {outputs === null ? (
        <p className="text-sm text-muted-foreground">The audio settings could not be read. Reconnect an interface and they will appear here.</p>
      ) : (
        <div className="flex flex-col gap-3">
          {outputs.advice !== null && (
            <div role="status" aria-label="Where the sound is going" className="rounded-md border border-paused/30 bg-paused/10 p-3 text-xs text-paused">
              {outputs.advice}
            </div>
          )}
          <MixCard
            view={outputs.pa}
            playing={playingNow(outputs.pa, outputs.songOpen ?? false, true)}
            title="PA"
            audience="Audience"
            description="What the audience hears. The backing always plays here."
            icon={<Speaker />}
            devices={devices}
            outside={levelsOn(outsideLevels, "pa")}
            {...on("pa")}
          />
          <MixCard
            view={outputs.monitors}
            playing={playingNow(outputs.monitors, outputs.songOpen ?? false, outputs.monitorBacking || outputs.monitorClick || outputs.monitorGuide)}
            title="Band Monitors"
            audience="All musicians"
            description="One shared mix for the whole band."
            icon={<Headphones />}
            devices={devices}
            outside={levelsOn(outsideLevels, "monitors")}
            {...on("monitors")}
          >
            <div className="flex flex-col border-t border-border pt-2">
              {SWITCHES.map((s) => (
                <MonitorSwitch key={s.role} label={s.label} on={outputs[s.key]} onChange={(included) => void setInclude(s.role, included)} />
              ))}
            </div>
          </MixCard>
          <p className="text-xs text-muted-foreground">
            These settings cover every song in the library. The two mixes may be on two different interfaces — the PA out of the audio interface,
            the click and guide out of the headphone socket — and the output list shows only the outputs the chosen interface actually has. To
            practice alone, point both mixes at the same outputs and switch everything into the monitors.
          </p>
        </div>
      )}
    </SetupSection>
  );
}
