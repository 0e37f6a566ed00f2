/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Address of the development core (development builds). */
  readonly VITE_DEV_CORE_URL?: string;
  /** Bearer token of the development core (development builds). */
  readonly VITE_DEV_CORE_TOKEN?: string;
  /** The service's console host, for the shell page's sample views. */
  readonly VITE_CONSOLE_HOST?: string;
}
