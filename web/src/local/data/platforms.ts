export interface PlatformInfo {
  label: string;
  mark: string;
}

export const PLATFORMS: Readonly<Record<string, PlatformInfo>> = {
  xiaohongshu: { label: "小红书", mark: "xiaohongshu" },
  douyin: { label: "抖音", mark: "douyin-tiktok" },
  wechat_channels: { label: "视频号", mark: "shipinhao" },
  wechat_official: { label: "公众号", mark: "gongzhonghao" },
  bilibili: { label: "B站", mark: "bilibili" },
  weibo: { label: "微博", mark: "weibo" },
  kuaishou: { label: "快手", mark: "kuaishou" },
  baijiahao: { label: "百家号", mark: "baijiahao" },
  linkedin: { label: "LinkedIn", mark: "linkedin" },
  instagram: { label: "Instagram", mark: "instagram" },
  facebook: { label: "Facebook", mark: "facebook" },
  x: { label: "X", mark: "x" },
  threads: { label: "Threads", mark: "threads" },
  tiktok: { label: "TikTok", mark: "douyin-tiktok" },
  youtube: { label: "YouTube", mark: "youtube" },
};

function known(key: string): PlatformInfo | undefined {
  return Object.prototype.hasOwnProperty.call(PLATFORMS, key) ? PLATFORMS[key] : undefined;
}

/** The platform's label, or the key itself for a platform not in the table. */
export function platformLabel(key: string): string {
  return known(key)?.label ?? key;
}

/** The address of the platform's mark, or null when it has none. */
export function platformMarkUrl(key: string): string | null {
  const info = known(key);
  return info ? `/brand/platforms/${info.mark}.svg` : null;
}
