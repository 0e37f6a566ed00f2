import { useEffect, useSyncExternalStore } from "react";
import { coreApi } from "../../data";
import { PairingController, type PairingState } from "./PairingController";

let shared: PairingController | null = null;

/** The page's one controller, made on first use and kept for the page's life. */
export function pairingController(): PairingController {
  shared ??= new PairingController({ get: () => coreApi.pairing(), start: (renew) => coreApi.startPairing(renew) });
  return shared;
}

/** The controller's state for a view; the controller runs while the view is mounted. */
export function usePairing(controller: PairingController = pairingController()): {
  state: PairingState;
  retry: () => void;
  renew: () => void;
} {
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  useEffect(() => {
    controller.resume();
    return () => controller.pause();
  }, [controller]);
  return { state, retry: () => controller.retry(), renew: () => controller.renew() };
}
