import { useEffect, useRef } from "react";
import type { Unlisten } from "./bridge";

/**
 * Follows one desktop event for the life of the component: subscribes at mount, ends the
 * subscription at unmount (also when it resolves only after the unmount), and drops payloads
 * that arrive once the component is gone. With `initial`, its answer is handled like an event,
 * so "ask once, then follow the changes" needs no second effect; whichever arrives last wins.
 * A subscription or an initial request that fails is ignored.
 */
export function useHostEvent<T>(
  subscribe: (cb: (payload: T) => void) => Promise<Unlisten>,
  handler: (payload: T) => void,
  initial?: () => Promise<T>,
): void {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  const subscribeRef = useRef(subscribe);
  const initialRef = useRef(initial);

  useEffect(() => {
    let alive = true;
    let unlisten: Unlisten | undefined;
    const deliver = (payload: T) => {
      if (alive) handlerRef.current(payload);
    };
    initialRef.current?.().then(deliver, () => {});
    subscribeRef.current(deliver).then(
      (un) => {
        if (alive) unlisten = un;
        else un();
      },
      () => {},
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
}
