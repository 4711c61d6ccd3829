// The shell's link opener. Loaded on the first openExternal of the desktop bridge.
import { shell } from "./core";

export async function openUrl(url: string): Promise<void> {
  await shell().openExternal(url);
}
