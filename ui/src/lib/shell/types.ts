// The script interface the desktop shell injects into both windows before any page script
// runs. Its presence is how a page knows it runs inside the shell.
export interface TeskaShell {
  /** Resolves with the command's JSON answer, or rejects with the core's message string. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves, once listening, to a function that stops listening. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** Called by the shell to deliver an event. */
  emit?(event: string, payload: unknown): void;
  /** The shell's link opener; only the About page's addresses pass its allow-list. */
  openExternal(url: string): Promise<void> | void;
  label?: string;
  shell?: { name: string; version: string };
  /** The loopback media address, ending in "/". */
  mediaBase?: string;
}

declare global {
  interface Window {
    __TESKA_SHELL__?: TeskaShell;
  }
}

export function injectedShell(): TeskaShell | undefined {
  return typeof window === "undefined" ? undefined : window.__TESKA_SHELL__;
}
