import { useEffect, useRef, type ComponentType, type Ref, type SVGProps } from "react";

// Endless motions (the loader's turn, the status dot's halo) are stepped by one shared timer,
// twelve steps a second, writing the element's style directly. A CSS animation would make the
// web engine draw every display frame for as long as it runs, even in steps, which costs whole
// percents of a core where pages are painted in software; this draws twelve small frames.
const STEPS = 12;
type Apply = (el: HTMLElement | SVGElement, step: number) => void;
const moving = new Map<HTMLElement | SVGElement, Apply>();
let step = 0;
let timer: ReturnType<typeof setInterval> | undefined;

function tick() {
  step = (step + 1) % STEPS;
  for (const [el, apply] of moving) apply(el, step);
}

function useStepped<T extends HTMLElement | SVGElement>(apply: Apply) {
  const ref = useRef<T | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    apply(el, step);
    moving.set(el, apply);
    timer ??= setInterval(tick, 1000 / STEPS);
    return () => {
      moving.delete(el);
      if (moving.size === 0 && timer !== undefined) {
        clearInterval(timer);
        timer = undefined;
      }
    };
  }, [apply]);
  return ref;
}

const turn: Apply = (el, s) => {
  el.style.transform = `rotate(${(s * 360) / STEPS}deg)`;
};

// Expands to twice its size and fades out over three quarters of each second, then starts again.
const ping: Apply = (el, s) => {
  const p = Math.min(1, s / (STEPS * 0.75));
  el.style.transform = `scale(${1 + p})`;
  el.style.opacity = String(0.6 * (1 - p));
};

type IconType = ComponentType<SVGProps<SVGSVGElement> & { ref?: Ref<SVGSVGElement> }>;

/** A loader icon that turns without end. */
export function TurningIcon({ icon: Icon, ...props }: { icon: IconType } & SVGProps<SVGSVGElement>) {
  const ref = useStepped<SVGSVGElement>(turn);
  return <Icon ref={ref} data-motion="turn" {...props} />;
}

/** A halo that expands and fades without end. */
export function PingHalo({ className }: { className?: string }) {
  const ref = useStepped<HTMLSpanElement>(ping);
  return <span ref={ref} data-motion="ping" className={className} />;
}
