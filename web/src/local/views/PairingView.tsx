import { BrandLogo } from "../../shared";

/** Shown while this computer is not paired with the service. */
export function PairingView({ revoked }: { revoked: boolean }) {
  return (
    <div data-drag-region className="flex h-full flex-col items-center justify-center px-6">
      <div className="w-full max-w-[460px] rounded-xl bg-card px-8 pt-8 pb-7 text-center ring-1 ring-foreground/10">
        <div className="flex justify-center">
          <BrandLogo size={48} />
        </div>
        <h1 className="mt-3 text-xl font-semibold">连接到Velmora</h1>
        {revoked && (
          <p className="mt-3 rounded-md bg-amber-500/10 px-3 py-2 text-[13px] text-amber-800 dark:text-amber-300">
            已在控制台里断开这台电脑。需要继续用的话，重新连接即可。
          </p>
        )}
        <p className="mt-2 text-[13.5px] text-muted-foreground">
          在控制台里允许这台电脑后，就能在这台电脑上登录账号、处理发布任务。
        </p>
      </div>
    </div>
  );
}
