// Keeps a window following the core's events for as long as it is open.
import { useEffect } from "react";
import { useEngine } from "../store/engine";

/** How long a failed subscription to the core's events waits before it is tried again. */
export const RECONNECT_MS = 2000;

/**
 * Subscribes the engine store to the core's events while the calling component is mounted. A
 * window that cannot follow them must not stay blank or black all night: the store records the
 * failure text, the window shows it, and the subscription is tried again every RECONNECT_MS.
 */
export function useEngineConnection() {
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      useEngine
        .getState()
        .connect()
        .then(
          (unsubscribe) => {
            if (gone) unsubscribe();
            else stop = unsubscribe;
          },
          () => {
            if (!gone) retry = setTimeout(attempt, RECONNECT_MS);
          },
        );
    };
    attempt();
    return () => {
      gone = true;
      clearTimeout(retry);
      stop?.();
    };
  }, []);
}
