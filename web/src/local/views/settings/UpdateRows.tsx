import { useEffect, useState } from "react";
import { Download, Loader2, RefreshCw } from "lucide-react";
import { toast } from "sonner";
import { TurningIcon } from "../../../shared";
import { desktopApi, errorText, type ShellInfo, type UpdateInfo } from "../../data";
import { useMounted } from "../../hooks";
import { Button, Switch } from "../../ui";
import { SettingRow } from "./SettingRow";

/** No check yet (undefined), or what the last check found (an update or nothing). */
type Outcome = { found: UpdateInfo | null } | undefined;

export function UpdateRows({ info, onChannel }: { info: ShellInfo | null; onChannel: (channel: string) => void }) {
  const [outcome, setOutcome] = useState<Outcome>(undefined);
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const mounted = useMounted();

  useEffect(() => {
    desktopApi.pendingUpdate().then(
      (u) => {
        if (mounted.current && u) setOutcome((o) => o ?? { found: u });
      },
      () => {},
    );
  }, [mounted]);

  const check = async () => {
    setChecking(true);
    try {
      const found = await desktopApi.checkUpdate();
      if (mounted.current) setOutcome({ found });
    } catch (err) {
      toast.error(errorText(err, "没能检查更新，请检查网络后重试"));
    } finally {
      if (mounted.current) setChecking(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    try {
      await desktopApi.installUpdate();
      // success restarts the application; the button stays busy until then
    } catch (err) {
      toast.error(errorText(err, "更新没有完成，请稍后再试"));
      if (mounted.current) setInstalling(false);
    }
  };

  const changeChannel = (beta: boolean) => {
    const channel = beta ? "beta" : "stable";
    desktopApi.setUpdateChannel(channel).then(
      () => {
        onChannel(channel);
        if (mounted.current) setOutcome(undefined);
      },
      () => {},
    );
  };

  const update = outcome?.found ?? null;
  const hint =
    outcome === undefined
      ? "有新版本时会提醒你，更新后自动重启。"
      : update
        ? `有新版本 ${update.version}。${update.notes ?? ""}`
        : "已经是最新版本。";

  return (
    <>
      <SettingRow
        label={`当前版本 ${info?.version ?? ""}`}
        hint={hint}
        control={
          update ? (
            <Button size="sm" disabled={installing} onClick={() => void install()}>
              {installing ? <TurningIcon icon={Loader2} aria-hidden="true" /> : <Download aria-hidden="true" />}
              {installing ? "正在更新…" : "更新并重启"}
            </Button>
          ) : (
            <Button variant="outline" size="sm" disabled={checking} onClick={() => void check()}>
              {checking ? <TurningIcon icon={Loader2} aria-hidden="true" /> : <RefreshCw aria-hidden="true" />}
              {checking ? "正在检查…" : "检查更新"}
            </Button>
          )
        }
      />
      <SettingRow
        label="提前体验新版本"
        hint="新功能会先发给提前体验的电脑，可能不太稳定。"
        control={
          <Switch
            label="提前体验新版本"
            checked={info?.update_channel === "beta"}
            disabled={info === null}
            onCheckedChange={changeChannel}
          />
        }
      />
    </>
  );
}
