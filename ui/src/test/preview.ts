// The preview backend as a test's core: the real in-memory sample library and selection rules,
// with every call recorded.
import { createBrowserBridge } from "../lib/preview";
import type { EngineBridge } from "../lib/ipc";

export interface RecordingBridge {
  bridge: EngineBridge;
  calls: Array<[string, unknown[]]>;
  /** The arguments of every call of one operation, in order. */
  argsOf(op: string): unknown[][];
}

export function recordingPreview(search = ""): RecordingBridge {
  const inner = createBrowserBridge({ search });
  const calls: Array<[string, unknown[]]> = [];
  const bridge = new Proxy(inner, {
    get(target, prop: string) {
      const value = (target as unknown as Record<string, unknown>)[prop];
      if (typeof value !== "function") return value;
      return (...args: unknown[]) => {
        calls.push([prop, args]);
        return (value as (...a: unknown[]) => unknown).apply(target, args);
      };
    },
  });
  return { bridge, calls, argsOf: (op) => calls.filter((c) => c[0] === op).map((c) => c[1]) };
}
