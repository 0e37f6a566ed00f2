import { useEffect, useRef } from "react";
import type { Unlisten } from "./bridge";

/**
 * Follows one desktop event for the life of the component: subscribes at mount, ends the
 * subscription at unmount (also when it resolves only after the unmount), and drops payloads
 * that arrive once the component is gone. With `initial`, "ask once, then follow the changes"
 * needs no second effect: the question is asked once the subscription is in place (or has
 * failed), so no change can fall between the answer and the first event, and an answer that
 * comes after an event is older than that event and is dropped. A subscription or an initial
 * request that fails is ignored.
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
    let sawEvent = false;
    const deliver = (payload: T) => {
      if (alive) handlerRef.current(payload);
    };
    const onEvent = (payload: T) => {
      sawEvent = true;
      deliver(payload);
    };
    const ask = () => {
      if (!alive) return;
      initialRef.current?.().then(
        (payload) => {
          if (!sawEvent) deliver(payload);
        },
        () => {},
      );
    };
    subscribeRef.current(onEvent).then(
      (un) => {
        if (alive) unlisten = un;
        else un();
        ask();
      },
      ask,
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
}
