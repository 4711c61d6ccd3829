// Adds a signal to a saved Bluetooth device, or edits one of its signals, in place on the device's
// card. The byte count is a guide while typing, never the judge: Save and Test send the text as
// typed and the core names the position of anything wrong. "Send to" never guesses: a signal sent
// to the wrong one of two writable characteristics does nothing at all.
import { useEffect, useId, useState, type FormEvent, type ReactNode } from "react";
import { Button } from "./ui/button";
import { useDevices } from "../store/devices";
import { advertisedName, cn, failureText, trimWhiteSpace } from "../lib/utils";
import {
  canWriteTo,
  characteristicLabel,
  defaultReplyChannel,
  defaultTarget,
  hexByteCount,
  shortUuid,
} from "../lib/signals";
import type { CharacteristicView, DeviceView, SignalDraft, SignalId, SignalView, WriteView } from "../types/contracts";

export { defaultReplyChannel, defaultTarget, hexByteCount, shortUuid };

/** The longest lead time typed: ten digits hold every whole number the core keeps (up to 4294967295). */
const LEAD_DIGITS = 10;

const FIELD =
  "w-full min-w-0 rounded-md border border-input bg-background px-2 text-sm text-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-40";

/** The line under the bytes: what the typed text holds so far. */
export function countLine(hex: string): string {
  if (trimWhiteSpace(hex) === "") return "Type or paste hex, or load a .hex or .bin file. Animations are long — load those.";
  const count = hexByteCount(hex);
  if (count === null) return "Not valid hex yet — Save will say where.";
  return `${count.toLocaleString()} ${count === 1 ? "byte" : "bytes"} ✓`;
}

/** What the signal still lacks before it can be saved, said rather than left to be guessed. */
export function hintLine(name: string, hex: string, target: string, device: DeviceView): string | null {
  const missing = [trimWhiteSpace(name) === "" && "a name", trimWhiteSpace(hex) === "" && "its bytes", trimWhiteSpace(target) === "" && "where to send it"].filter(
    (x): x is string => typeof x === "string",
  );
  if (missing.length > 0) return `Still needs ${missing.join(", ")}.`;
  if (device.link !== "connected") return `Connect ${advertisedName(device.name)} to test it; it can be saved now.`;
  return null;
}

export interface EditorFields {
  name: string;
  hex: string;
  target: string;
  write: WriteView;
  replyPrefix: string;
  replyOn: string;
  lead: string;
}

/** The signal as the core is sent it: texts trimmed where the core would, the hex exactly as typed. */
export function draftOf(fields: EditorFields, id: SignalId | undefined): SignalDraft {
  const draft: SignalDraft = { name: trimWhiteSpace(fields.name), characteristic: trimWhiteSpace(fields.target), hex: fields.hex, write: fields.write };
  if (id !== undefined) draft.id = id;
  // A prefix without a characteristic, or a characteristic without a prefix, is no reply at all.
  if (trimWhiteSpace(fields.replyOn) !== "" && trimWhiteSpace(fields.replyPrefix) !== "") {
    draft.expect = { characteristic: trimWhiteSpace(fields.replyOn), prefix: fields.replyPrefix };
  }
  // An empty box leaves the signal without a lead time of its own: its cues use the measured one.
  if (/^\d+$/.test(fields.lead)) draft.leadMs = parseInt(fields.lead, 10);
  return draft;
}

function Labelled({ label, aside, children }: { label: string; aside?: ReactNode; children: ReactNode }) {
  const id = useId();
  return (
    <div role="group" aria-labelledby={id} className="flex flex-col gap-1">
      <div className="flex items-center gap-2">
        <span id={id} className="flex-1 text-xs text-muted-foreground">
          {label}
        </span>
        {aside}
      </div>
      {children}
    </div>
  );
}

/**
 * A list of characteristics, with a real, selectable empty first entry when there are several (a
 * list that settles on the first one by itself would guess), and an entry for a stored choice the
 * device no longer offers, labelled with its short form, so the stored choice stays selected.
 */
function CharacteristicList({
  label,
  empty,
  offered,
  value,
  keep,
  onChange,
}: {
  label: string;
  empty: string;
  offered: readonly CharacteristicView[];
  value: string;
  keep: string | null;
  onChange: (uuid: string) => void;
}) {
  const listed = (uuid: string) => offered.some((c) => c.uuid.toLowerCase() === uuid.toLowerCase());
  const extra = keep !== null && keep !== "" && !listed(keep) ? keep : null;
  return (
    <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} className={cn(FIELD, "h-8")}>
      {offered.length > 1 && <option value="">{empty}</option>}
      {extra !== null && <option value={extra}>{shortUuid(extra)}</option>}
      {offered.map((c) => (
        <option key={c.uuid} value={c.uuid}>
          {characteristicLabel(c)}
        </option>
      ))}
    </select>
  );
}

/**
 * The signal editor. `signal` is the signal being edited, absent when adding; `onDone` closes the
 * editor. The page starts a fresh editor whenever the choice changes, so nothing carries over.
 */
export function SignalEditor({ device, signal, onDone }: { device: DeviceView; signal?: SignalView; onDone: () => void }) {
  const outcomes = useDevices((s) => s.outcomes);
  const writable = device.characteristics.filter(canWriteTo);
  const notifying = device.characteristics.filter((c) => c.canNotify);
  const connected = device.link === "connected";

  // What the editor starts from is worked out once, when it opens.
  const [name, setName] = useState(signal?.name ?? "");
  const [hex, setHex] = useState("");
  const [target, setTarget] = useState(() => signal?.characteristic ?? defaultTarget(device, writable));
  const [write, setWrite] = useState<WriteView>(signal?.write ?? "withoutResponse");
  const [replyPrefix, setReplyPrefix] = useState(signal?.expect?.prefix ?? "");
  const [replyOn, setReplyOn] = useState(() => signal?.expect?.characteristic ?? defaultReplyChannel(device, notifying));
  const [lead, setLead] = useState(signal?.leadMs == null ? "" : String(signal.leadMs));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [tested, setTested] = useState<SignalId | null>(null);
  const [advancedOpen] = useState(() => !!signal?.expect);

  // The stored bytes, fetched once when the editor opens. Later re-reads of the device list fetch
  // nothing, and a fetch that answers after the musician started typing replaces nothing.
  const deviceId = device.id;
  const signalId = signal?.id;
  useEffect(() => {
    if (signalId === undefined) return;
    let live = true;
    useDevices
      .getState()
      .signalHex(deviceId, signalId)
      .then((stored) => {
        if (live && stored !== null) setHex((typed) => (typed === "" ? stored : typed));
      })
      .catch((e: unknown) => {
        if (live) setError(failureText(e));
      });
    return () => {
      live = false;
    };
  }, [deviceId, signalId]);

  const ready = trimWhiteSpace(name) !== "" && trimWhiteSpace(target) !== "" && trimWhiteSpace(hex) !== "";
  const draft = () => draftOf({ name, hex, target, write, replyPrefix, replyOn, lead }, signalId);

  async function run(work: () => Promise<void>) {
    setError(null);
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  }

  const save = (e: FormEvent) => {
    e.preventDefault();
    if (busy || !ready) return;
    void run(async () => {
      await useDevices.getState().saveSignal(device.id, draft());
      onDone();
    });
  };
  const test = () =>
    run(async () => {
      setTested(await useDevices.getState().testSignal(device.id, draft()));
    });
  const load = () =>
    run(async () => {
      const loaded = await useDevices.getState().loadFile();
      if (loaded === null) return;
      setHex(loaded.hex);
      setName((typed) => (trimWhiteSpace(typed) === "" ? loaded.name : typed));
    });

  const outcome = tested !== null ? outcomes[tested] : undefined;
  const hint = hintLine(name, hex, target, device);
  const title = signal ? `Edit ${signal.name}` : "Add signal";

  return (
    <form aria-label={title} onSubmit={save} className="flex flex-col gap-3 rounded-md border border-border bg-background/40 p-3">
      <label className="flex flex-col gap-1 text-xs text-muted-foreground">
        Name
        <input
          autoFocus
          placeholder="e.g. Chorus look"
          value={name}
          onChange={(e) => setName(e.target.value)}
          className={cn(FIELD, "h-8")}
        />
      </label>

      <Labelled
        label="Bytes (hex)"
        aside={
          <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={() => void load()}>
            Load from file…
          </Button>
        }
      >
        <textarea
          aria-label="Bytes (hex)"
          spellCheck={false}
          placeholder="e.g. 01 a0 ff 3c"
          value={hex}
          onChange={(e) => setHex(e.target.value)}
          className={cn(FIELD, "h-28 resize-y py-1.5 font-mono")}
        />
        <p aria-live="polite" className="text-xs text-muted-foreground">
          {countLine(hex)}
        </p>
      </Labelled>

      <Labelled label="Send to">
        {writable.length > 0 ? (
          <CharacteristicList
            label="Send to"
            empty="Choose where to send it…"
            offered={writable}
            value={target}
            keep={signal?.characteristic ?? null}
            onChange={setTarget}
          />
        ) : (
          <>
            <input
              aria-label="Send to"
              placeholder="e.g. 2a06, or a full UUID"
              spellCheck={false}
              value={target}
              onChange={(e) => setTarget(e.target.value)}
              className={cn(FIELD, "h-8 font-mono")}
            />
            <p className="text-xs text-muted-foreground">Connect the device to choose from what it offers.</p>
          </>
        )}
        {writable.length > 1 && (
          <p className="text-xs text-muted-foreground">
            This device accepts data on {writable.length} channels. Pick the one its own app uses: sent to the wrong one, a
            signal does nothing at all.
          </p>
        )}
      </Labelled>

      <fieldset className="flex flex-wrap items-center gap-4 text-sm">
        <legend className="mb-1 text-xs text-muted-foreground">Write</legend>
        {(
          [
            ["withoutResponse", "Without reply"],
            ["withResponse", "With reply"],
          ] as const
        ).map(([value, label]) => (
          <label key={value} className="flex cursor-pointer items-center gap-1.5">
            <input type="radio" name={`write-${deviceId}`} checked={write === value} onChange={() => setWrite(value)} />
            {label}
          </label>
        ))}
      </fieldset>

      <details open={advancedOpen} className="rounded-md border border-border px-3 py-2">
        <summary className="cursor-pointer text-xs text-muted-foreground">Advanced</summary>
        <div className="mt-2 flex flex-col gap-3">
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            Reply that means it worked (hex prefix, optional)
            <input
              spellCheck={false}
              placeholder="e.g. 01 00"
              value={replyPrefix}
              onChange={(e) => setReplyPrefix(e.target.value)}
              className={cn(FIELD, "h-8 font-mono")}
            />
          </label>
          <Labelled label="…on">
            {notifying.length > 0 ? (
              <CharacteristicList
                label="…on"
                empty="Choose where it replies…"
                offered={notifying}
                value={replyOn}
                keep={signal?.expect?.characteristic ?? null}
                onChange={setReplyOn}
              />
            ) : (
              <input
                aria-label="…on"
                spellCheck={false}
                placeholder="e.g. 2a07, or a full UUID"
                value={replyOn}
                onChange={(e) => setReplyOn(e.target.value)}
                className={cn(FIELD, "h-8 font-mono")}
              />
            )}
          </Labelled>
          <label className="flex flex-col gap-1 text-xs text-muted-foreground">
            Fire cues early by (ms, optional)
            <input
              inputMode="numeric"
              placeholder={signal?.measuredLeadMs != null ? `measured: ${signal.measuredLeadMs} ms` : "measured from its replies"}
              value={lead}
              onChange={(e) => setLead(e.target.value.replace(/\D/g, "").slice(0, LEAD_DIGITS))}
              className={cn(FIELD, "h-8")}
            />
          </label>
        </div>
      </details>

      {error !== null && (
        <p role="alert" className="break-words text-sm text-danger">
          {error}
        </p>
      )}
      {outcome && (
        <p role="status" className={cn("break-words text-sm", outcome.ok ? "text-playing" : "text-danger")}>
          Test: {outcome.text}
        </p>
      )}
      {hint !== null && <p className="text-xs text-muted-foreground">{hint}</p>}

      <div className="flex flex-wrap items-center gap-2">
        <Button
          type="button"
          variant="outline"
          size="sm"
          disabled={busy || !ready || !connected}
          title={connected ? "Send it now without saving" : "Connect the device to test"}
          onClick={() => void test()}
        >
          Test
        </Button>
        <span className="flex-1" />
        <Button type="button" variant="ghost" size="sm" onClick={onDone}>
          Cancel
        </Button>
        <Button type="submit" size="sm" disabled={busy || !ready}>
          Save
        </Button>
      </div>
    </form>
  );
}
