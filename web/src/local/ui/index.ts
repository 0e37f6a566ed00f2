export { StatusDot, ToneBadge, TONE_BADGE, TONE_DOT } from "./tones";
export type { Tone } from "./tones";
export { PlatformIcon } from "./PlatformIcon";
export { PageHeader, SectionCard, EmptyState, ProgressBar } from "./layout";
export { ConfirmDialog } from "./ConfirmDialog";
export { Button, BrandLogo } from "../../shared";
export { Switch, Select, RadioGroup, Checkbox } from "./controls";
export type { Choice } from "./controls";
export { ClockText, LiveText } from "./ClockText";
