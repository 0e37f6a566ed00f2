// The five views of the sidebar, each with its page header and, for now, an empty state.
import type { ReactNode } from "react";
import { House, ListChecks, UsersRound } from "lucide-react";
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

export function HomePage() {
  return <Placeholder title="首页" icon={<House />} />;
}

export function AccountsPage({ focusId }: { focusId?: string }) {
  return (
    <div data-focus-id={focusId ?? ""}>
      <Placeholder
        title="账号"
        description="账号在控制台里添加，在这里扫码登录到这台电脑。登录信息只保存在这台电脑上，不会上传。"
        icon={<UsersRound />}
      />
    </div>
  );
}

export function JobsPage() {
  return (
    <Placeholder title="任务" description="这台电脑收到的发布任务。内容和排期在控制台里改。" icon={<ListChecks />} />
  );
}

