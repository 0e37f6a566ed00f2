import { useState } from "react";
import { Check, Loader2, Stethoscope, X } from "lucide-react";
import { toast } from "sonner";
import { TurningIcon } from "../../../shared";
import { coreApi, errorText } from "../../data";
import { useMounted } from "../../hooks";
import { asObj, asText, objList } from "../../data/json";
import { Button } from "../../ui";
import { SettingRow } from "./SettingRow";

export interface SelfTestResult {
  ok: boolean;
  checks: Array<{ ok: boolean; message: string | null }>;
}

export function toSelfTestResult(reply: unknown): SelfTestResult {
  const o = asObj(reply) ?? {};
  return {
    ok: o.ok === true,
    checks: objList(o.checks).map((c) => ({ ok: c.ok === true, message: asText(c.message) })),
  };
}

export function SelfTestRows() {
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<SelfTestResult | null>(null);
  const mounted = useMounted();

  const run = async () => {
    setRunning(true);
    try {
      const r = toSelfTestResult(await coreApi.selfTest());
      if (mounted.current) setResult(r);
    } catch (err) {
      toast.error(errorText(err, "没能完成检查"));
    } finally {
      if (mounted.current) setRunning(false);
    }
  };

  const hint = result === null ? "发布出问题时先检查一下" : result.ok ? "一切正常。" : "有些地方需要处理，见下面。";
  const listed = result?.checks.filter((c) => c.message !== null) ?? [];
  return (
    <SettingRow
      label="检查这台电脑"
      hint={hint}
      control={
        <Button variant="outline" size="sm" disabled={running} onClick={() => void run()}>
          {running ? <TurningIcon icon={Loader2} aria-hidden="true" /> : <Stethoscope aria-hidden="true" />}
          {running ? "正在检查…" : "开始检查"}
        </Button>
      }
    >
      {listed.length > 0 && (
        <ul className="mt-3 grid gap-1.5 border-t pt-3" data-self-test>
          {listed.map((c, i) => (
            <li key={i} className="flex items-start gap-2 text-[13px]" data-ok={c.ok}>
              {c.ok ? (
                <Check className="mt-0.5 size-4 shrink-0 text-emerald-600 dark:text-emerald-400" aria-label="正常" />
              ) : (
                <X className="mt-0.5 size-4 shrink-0 text-red-600 dark:text-red-400" aria-label="需要处理" />
              )}
              <span className={c.ok ? undefined : "text-red-600 dark:text-red-400"}>{c.message}</span>
            </li>
          ))}
        </ul>
      )}
    </SettingRow>
  );
}
