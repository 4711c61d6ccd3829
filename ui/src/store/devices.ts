// The saved Bluetooth devices and the last scan, as the core holds them, plus the one thing
// only events carry: how each signal's last send went.
import { create } from "zustand";
import type { DeviceId, DeviceUsage, DeviceView, EventEnvelope, LoadedSignal, ScanView, SignalDraft, SignalId } from "../types/contracts";
import { engineBridge } from "../lib/ipc";
import { failureText } from "../lib/utils";
import { checked } from "../lib/answers";

export interface SendOutcome {
  ok: boolean;
  text: string;
}

export interface SignalFailure {
  deviceId: DeviceId;
  reason: string;
  count: number;
}

export const EMPTY_SCAN: ScanView = { scanning: false, heard: [], error: null };

export interface DevicesState {
  devices: DeviceView[];
  scan: ScanView;
  error: string | null;
  outcomes: Record<SignalId, SendOutcome>;
  lastFailure: SignalFailure | null;

  refresh(): Promise<void>;
  observe(envelope: EventEnvelope): void;
  clearFailure(): void;
  scanNearby(): Promise<void>;
  add(peripheral: string): Promise<void>;
  connect(device: DeviceId): Promise<void>;
  disconnect(device: DeviceId): Promise<void>;
  forget(device: DeviceId): Promise<void>;
  replace(device: DeviceId, peripheral: string): Promise<void>;
  usage(device: DeviceId): Promise<DeviceUsage>;
  signalHex(device: DeviceId, signal: SignalId): Promise<string | null>;
  saveSignal(device: DeviceId, draft: SignalDraft): Promise<SignalId>;
  testSignal(device: DeviceId, draft: SignalDraft): Promise<SignalId>;
  moveSignal(device: DeviceId, signal: SignalId, index: number): Promise<void>;
  deleteSignal(device: DeviceId, signal: SignalId): Promise<void>;
  loadFile(): Promise<LoadedSignal | null>;
}

const DEVICE_EVENTS = new Set([
  "DevicesChanged",
  "DeviceConnectionChanged",
  "BluetoothScanUpdated",
  "DeviceSignalSent",
  "DeviceSignalFailed",
  "ProjectChanged",
  "ShowOpened",
  "ShowClosed",
]);

/** Whether the event means the saved devices or the last scan may have changed. */
export function touchesDevices(envelope: { event?: { type?: unknown } } | null | undefined): boolean {
  const type = envelope?.event?.type;
  return typeof type === "string" && DEVICE_EVENTS.has(type);
}

export const useDevices = create<DevicesState>()((set, get) => {
  async function attempt(work: () => Promise<unknown>) {
    try {
      await work();
      set({ error: null });
    } catch (e) {
      set({ error: failureText(e) });
    }
    await get().refresh();
  }
  const b = () => engineBridge();
  return {
    devices: [],
    scan: EMPTY_SCAN,
    error: null,
    outcomes: {},
    lastFailure: null,

    refresh: async () => {
      try {
        const [devices, scan] = await Promise.all([b().devices(), b().bluetoothScanState()]);
        set({ devices: checked("devices", devices), scan: checked("bluetooth_scan_state", scan) });
      } catch (e) {
        set({ error: failureText(e) });
      }
    },

    observe: (envelope) => {
      const e = envelope?.event as Record<string, unknown> | undefined;
      if (!e || typeof e !== "object") return;
      const deviceId = typeof e.deviceId === "string" ? e.deviceId : null;
      const signalId = typeof e.signalId === "string" ? e.signalId : null;
      if (e.type === "DeviceSignalSent") {
        const patch: Partial<DevicesState> = {};
        if (signalId) {
          patch.outcomes = { ...get().outcomes, [signalId]: { ok: true, text: e.acknowledged === true ? "acknowledged" : "sent" } };
        }
        // The device is answering again: the notice goes without anybody dismissing it.
        if (deviceId !== null && get().lastFailure?.deviceId === deviceId) patch.lastFailure = null;
        set(patch);
      } else if (e.type === "DeviceSignalFailed") {
        const reason = typeof e.reason === "string" ? e.reason : "";
        const patch: Partial<DevicesState> = {};
        if (signalId) patch.outcomes = { ...get().outcomes, [signalId]: { ok: false, text: reason } };
        if (deviceId !== null) {
          const last = get().lastFailure;
          patch.lastFailure =
            last && last.deviceId === deviceId && last.reason === reason
              ? { ...last, count: last.count + 1 }
              : { deviceId, reason, count: 1 };
        }
        set(patch);
      }
    },

    clearFailure: () => set({ lastFailure: null }),
    scanNearby: () => attempt(() => b().bluetoothScan()),
    add: (peripheral) => attempt(() => b().deviceAdd(peripheral)),
    connect: (device) => attempt(() => b().deviceConnect(device)),
    disconnect: (device) => attempt(() => b().deviceDisconnect(device)),
    forget: (device) => attempt(() => b().deviceForget(device)),
    replace: (device, peripheral) => attempt(() => b().deviceReplace(device, peripheral)),
    usage: async (device) => checked("device_usage", await b().deviceUsage(device)),
    signalHex: async (device, signal) => checked("device_signal_hex", await b().deviceSignalHex(device, signal)),
    saveSignal: async (device, draft) => {
      const id = await b().deviceSignalSave(device, draft);
      set({ error: null });
      await get().refresh();
      return id;
    },
    testSignal: (device, draft) => b().deviceSignalTest(device, draft),
    moveSignal: (device, signal, index) => attempt(() => b().deviceSignalMove(device, signal, index)),
    deleteSignal: (device, signal) => attempt(() => b().deviceSignalDelete(device, signal)),
    loadFile: () => b().deviceSignalLoadFile(),
  };
});
