import { useClock } from "../hooks";

/**
 * A text read from the current time every `every` ms. Only this text renders again, and only
 * when it reads differently, so the view around it is left alone while the clock runs.
 */
export function ClockText({ text, every = 1000 }: { text: (now: number) => string; every?: number }) {
  return <>{useClock(text, every)}</>;
}
