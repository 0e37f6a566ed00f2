/**
 * Cuts a sign-in code into groups of 3 (length a multiple of 3) or 4; short codes stay whole.
 * Only its letters and digits count: a code sent as "ABCD-EFGH" shows as ABCD EFGH.
 */
export function groupDisplayCode(code: string): string[] {
  const chars = code.replace(/[^A-Za-z0-9]/g, "");
  if (chars.length <= 4) return [chars];
  const size = chars.length % 3 === 0 ? 3 : 4;
  const groups: string[] = [];
  for (let i = 0; i < chars.length; i += size) groups.push(chars.slice(i, i + size));
  return groups;
}
