import { LoaderCircle, TriangleAlert } from "lucide-react";
import { BrandLogo, TurningIcon } from "../shared";
import type { CoreState } from "./data";

export function startingTexts(core: CoreState, unreachable: boolean): { line: string; detail: string; failed: boolean } {
  const restarts = typeof core.restarts === "number" ? core.restarts : 0;
  const waitDetail =
    restarts > 2
      ? `已经自动重试 ${restarts} 次。如果一直这样，请重启电脑，或在日志里导出诊断包发给客服。`
      : "稍等片刻，会自动继续。";
  switch (core.phase) {
    case "starting":
      return { line: "正在启动…", detail: waitDetail, failed: false };
    case "restarting":
      return { line: "Velmora没有响应，正在重新启动", detail: waitDetail, failed: false };
    case "failed":
      return { line: "没能启动", detail: core.message || "请重新安装Velmora。", failed: true };
  }
  if (unreachable) return { line: "Velmora没有响应", detail: waitDetail, failed: false };
  return { line: "正在启动…", detail: waitDetail, failed: false };
}

export function CoreStartingView({ core, unreachable }: { core: CoreState; unreachable: boolean }) {
  const { line, detail, failed } = startingTexts(core, unreachable);
  return (
    <div data-drag-region className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center">
      <BrandLogo size={48} />
      <p className="flex items-center gap-2 text-[15px] font-medium" role="status">
        {failed ? (
          <TriangleAlert className="size-4 text-red-500" aria-hidden="true" />
        ) : (
          <TurningIcon icon={LoaderCircle} className="size-4 text-muted-foreground" aria-hidden="true" />
        )}
        {line}
      </p>
      <p className="max-w-sm text-[13px] text-muted-foreground">{detail}</p>
    </div>
  );
}
