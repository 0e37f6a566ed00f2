/** Cuts a sign-in code into groups of 3 (length a multiple of 3) or 4; short codes stay whole. */
export function groupDisplayCode(code: string): string[] {
  if (code.length <= 4) return [code];
  const size = code.length % 3 === 0 ? 3 : 4;
  const groups: string[] = [];
  for (let i = 0; i < code.length; i += size) groups.push(code.slice(i, i + size));
  return groups;
}
