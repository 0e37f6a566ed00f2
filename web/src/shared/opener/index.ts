// Opens an address with the system's default handler through the host's opener facility.
import { invoke } from "../bridge";

export async function openUrl(url: string): Promise<void> {
  await invoke("opener|open_url", { url });
}
