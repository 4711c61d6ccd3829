// The shell's event interface (listen). Loaded on first use by the desktop bridge.
import { shell } from "./core";

export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return shell().listen(event, handler);
}
