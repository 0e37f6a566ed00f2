import { useEffect, useState } from "react";
import { Unlink } from "lucide-react";
import { toast } from "sonner";
import { useCore } from "../../CoreProvider";
import { coreApi, desktopApi, errorText, type SettingsPatch, type ShellInfo } from "../../data";
import { formatSize } from "../../format";
import { useMounted, usePolling } from "../../hooks";
import { Button, Checkbox, ConfirmDialog, PageHeader, RadioGroup, SectionCard, Select, Switch } from "../../ui";
import { CACHE_CHOICES, CONCURRENCY_CHOICES, browserChoices, browserHint } from "./choices";
import { SelfTestRows } from "./SelfTestRows";
import { SettingRow } from "./SettingRow";
import { UpdateRows } from "./UpdateRows";

/** How often the core's settings are read again (four times slower while the page is hidden). */
export const SETTINGS_POLL_MS = 10_000;

function useShellInfo(): [ShellInfo | null, (change: Partial<ShellInfo>) => void] {
  const [info, setInfo] = useState<ShellInfo | null>(null);
  useEffect(() => {
    let alive = true;
    desktopApi.info().then(
      (i) => alive && setInfo(i),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  return [info, (change) => setInfo((i) => (i ? { ...i, ...change } : i))];
}

function DisconnectRow() {
  const { status, refresh } = useCore();
  const [open, setOpen] = useState(false);
  const [removeLogins, setRemoveLogins] = useState(false);

  const disconnect = async () => {
    try {
      await coreApi.unpair(removeLogins);
      toast.success("已断开这台电脑");
      void refresh();
    } catch (err) {
      toast.error(errorText(err, "没能断开这台电脑"));
    }
  };

  return (
    <>
      <SettingRow
        label={`已连接「${status?.team_name ?? ""}」`}
        hint={`这台电脑在控制台里叫「${status?.device_name || "未命名"}」。断开后，这台电脑不再接收任务。`}
        control={
          <Button variant="destructive" size="sm" onClick={() => setOpen(true)}>
            <Unlink aria-hidden="true" />
            断开这台电脑
          </Button>
        }
      />
      <ConfirmDialog
        open={open}
        onOpenChange={setOpen}
        title="断开这台电脑？"
        description="断开后不再接收任务，已绑定到这台电脑的账号需要在其他电脑上重新扫码。以后可以重新连接。"
        confirmText="断开这台电脑"
        danger
        onConfirm={() => void disconnect()}
      >
        <Checkbox id="remove-local-logins" checked={removeLogins} onCheckedChange={setRemoveLogins}>
          同时移除这台电脑上的账号登录
        </Checkbox>
      </ConfirmDialog>
    </>
  );
}

export function SettingsPage() {
  const [info, changeInfo] = useShellInfo();
  const settingsPoll = usePolling(() => coreApi.settings(), SETTINGS_POLL_MS);
  const settings = settingsPoll.data;
  const mounted = useMounted();

  const setAutostart = async (enabled: boolean) => {
    try {
      const effective = await desktopApi.setAutostart(enabled);
      if (mounted.current) changeInfo({ autostart: effective });
    } catch (err) {
      toast.error(errorText(err, "没能修改开机启动设置"));
    }
  };

  const save = async (patch: SettingsPatch) => {
    try {
      const reply = await coreApi.updateSettings(patch);
      await settingsPoll.refresh();
      if (reply.restart_required) toast.info("已保存，重启桌面端后生效");
      else toast.success("已保存");
    } catch (err) {
      toast.error(errorText(err, "没能保存设置"));
    }
  };

  const number = (v: string) => Number.parseInt(v, 10);
  const cacheHint =
    settings?.cache_used_bytes != null
      ? `已用 ${formatSize(settings.cache_used_bytes)}。发布成功一天后自动清理。`
      : "发布成功一天后自动清理。";

  return (
    <div className="flex flex-col gap-4">
      <PageHeader inGap title="设置" />
      <SectionCard title="常规">
        <SettingRow
          label="开机时自动启动"
          hint="启动后在后台运行，只在任务需要你操作时提醒。"
          control={
            <Switch
              label="开机时自动启动"
              checked={info?.autostart === true}
              disabled={info === null}
              onCheckedChange={(v) => void setAutostart(v)}
            />
          }
        />
        <SettingRow
          label="同时处理的任务数"
          hint="抖音固定一次一个"
          control={
            <Select
              label="同时处理的任务数"
              className="w-28"
              placeholder="—"
              value={settings?.concurrency != null ? String(settings.concurrency) : undefined}
              choices={CONCURRENCY_CHOICES}
              disabled={!settings}
              onValueChange={(v) => void save({ max_concurrency: number(v) })}
            />
          }
        />
        <SettingRow
          label="用哪个浏览器"
          top
          hint={settings ? browserHint(settings.browser, settings.browser_detected) : browserHint("auto", null)}
          control={
            <RadioGroup
              label="用哪个浏览器"
              idPrefix="browser-"
              value={settings?.browser}
              choices={browserChoices(settings?.browser ?? "auto")}
              disabled={!settings}
              onValueChange={(v) => void save({ browser: v })}
            />
          }
        />
        <SettingRow
          label="素材缓存上限"
          hint={cacheHint}
          control={
            <Select
              label="素材缓存上限"
              className="w-28"
              placeholder="—"
              value={settings?.cache_limit_gb != null ? String(settings.cache_limit_gb) : undefined}
              choices={CACHE_CHOICES}
              disabled={!settings}
              onValueChange={(v) => void save({ cache_limit_gb: number(v) })}
            />
          }
        />
      </SectionCard>
      <SectionCard title="检查与更新">
        <SelfTestRows />
        <UpdateRows info={info} onChannel={(channel) => mounted.current && changeInfo({ update_channel: channel })} />
      </SectionCard>
      <SectionCard title="连接">
        <DisconnectRow />
      </SectionCard>
    </div>
  );
}
