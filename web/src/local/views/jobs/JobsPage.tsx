import { Inbox, LoaderCircle } from "lucide-react";
import type { ReactNode } from "react";
import { TurningIcon } from "../../../shared";
import { coreApi, type JobModel } from "../../data";
import { useClock, usePolling } from "../../hooks";
import { EmptyState, PageHeader, SectionCard } from "../../ui";
import { JobList } from "./jobParts";
import { recentResults } from "./jobs";

const sameJobs = (a: readonly JobModel[], b: readonly JobModel[]) =>
  a.length === b.length && a.every((job, i) => job === b[i]);

function Count({ n }: { n: number }) {
  return <span className="tabular">{n} 个</span>;
}

function EmptyLine({ children }: { children: ReactNode }) {
  return <p className="px-4 py-3 text-[13px] text-muted-foreground">{children}</p>;
}

/** The running, queued and recently finished publishing jobs of this computer. */
export function JobsPage() {
  const { data, loading } = usePolling(() => coreApi.jobs(), 3000);
  const running = data?.running ?? [];
  const queued = data?.queued ?? [];
  // A result leaves the list once it is more than 7 days old; the page renders again only then.
  const recent = useClock((now) => recentResults(data?.recent ?? [], now), 1000, sameJobs);

  return (
    <div className="flex flex-col">
      <PageHeader title="任务" description="这台电脑收到的发布任务。内容和排期在控制台里改。" />
      {loading && !data ? (
        <EmptyState icon={<TurningIcon icon={LoaderCircle} />} title="正在读取任务…" />
      ) : (
        <div className="flex flex-col gap-4">
          <SectionCard title="进行中" extra={<Count n={running.length} />}>
            {running.length > 0 ? <JobList jobs={running} detail /> : <EmptyLine>没有正在处理的任务。</EmptyLine>}
          </SectionCard>
          <SectionCard title="排队中" extra={<Count n={queued.length} />}>
            {queued.length > 0 ? <JobList jobs={queued} /> : <EmptyLine>没有排队的任务。</EmptyLine>}
          </SectionCard>
          <SectionCard title="最近 7 天" extra={<Count n={recent.length} />}>
            {recent.length > 0 ? (
              <JobList jobs={recent} finished />
            ) : (
              <EmptyState icon={<Inbox />} title="最近 7 天还没有处理过任务" />
            )}
          </SectionCard>
        </div>
      )}
    </div>
  );
}
