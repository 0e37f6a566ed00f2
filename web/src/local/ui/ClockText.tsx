import { Fragment } from "react";
import { useClock } from "../hooks";

/**
 * A text that changes while shown. Each change puts a new text node in place of the old one
 * instead of rewriting the old node's data: WebKitGTK runs its display link for a while after
 * a text node's data change (about 25 more wakeups a second in the window's process for a
 * text that changes every second), and not after a node is swapped.
 */
export function LiveText({ text }: { text: string }) {
  return <Fragment key={text}>{text}</Fragment>;
}

/**
 * A text read from the current time every `every` ms. Only this text renders again, and only
 * when it reads differently, so the view around it is left alone while the clock runs.
 */
export function ClockText({ text, every = 1000 }: { text: (now: number) => string; every?: number }) {
  return <LiveText text={useClock(text, every)} />;
}
