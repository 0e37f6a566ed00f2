// The five views of the sidebar, each with its page header and, for now, an empty state.
import type { ReactNode } from "react";
import { ScrollText, Settings } from "lucide-react";
import { EmptyState, PageHeader } from "../ui";

const PENDING = "这一页还在准备中";

function Placeholder({ title, description, icon }: { title: string; description?: string; icon: ReactNode }) {
  return (
    <div className="flex flex-col">
      <PageHeader title={title} description={description} />
      <div className="rounded-xl bg-card ring-1 ring-foreground/10">
        <EmptyState icon={icon} title={PENDING} />
      </div>
    </div>
  );
}

export function LogsPage() {
  return (
    <Placeholder
      title="日志"
      description="桌面端做过的每一步。诊断包不含账号登录信息和发布内容，由你决定要不要发给客服。"
      icon={<ScrollText />}
    />
  );
}

export function SettingsPage() {
  return <Placeholder title="设置" icon={<Settings />} />;
}
