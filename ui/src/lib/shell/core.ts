// The shell's IPC interface. Loaded on first use by the desktop bridge only, so a page in a
// plain browser never loads it.
import { injectedShell, type TeskaShell } from "./types";

export function shell(): TeskaShell {
  const found = injectedShell();
  if (!found) throw new Error("the desktop shell's script interface is not present");
  return found;
}

export function invoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const s = shell();
  return args === undefined ? s.invoke(command) : s.invoke(command, args);
}
