#pragma once
// What the call-flood benchmark's two programs share: the page that floods the native side with
// page calls, and reading the web process's memory from /proc.
//
// The page defines window.__flood.run([n1, n2, ...]): calls `desktop_info`, `notify` and
// `set_badge` in turn, 16 in flight, without a pause until the last count has been reached. As
// the calls pass each count, it adds "&at<n>=<failed>,<calls per second>,<reloads>" to its
// address fragment and calls its `checkpoint` function with n, if it has one, and goes on; at the
// end it adds "&done=<ms>" (how much longer a reloaded page's old loops go on) and calls
// `checkpoint` with 0. Its fragment starts "ready=1" once loaded.
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "proc_sample.hpp"

namespace flood {

// `invoke` is a script expression for a function (command, arguments) → promise. With
// `reload_after`, the page reloads itself once after that many calls, from a timer as the
// console's fallback script reloads a page, with its calls in flight; the new page goes on from
// the counts it left in session storage. The old page's loops go on calling for `gone_ms` after
// the reload, as a page's loops that retry after a failure do: WebKit keeps running them in the
// page that is gone, where each call fails at once.
inline std::string flood_script(const std::string& invoke, const std::string& checkpoint = "null", long reload_after = 0,
                                long gone_ms = 60000) {
  return "window.__flood = (function () {\n"
         "  const invoke = " + invoke + ";\n"
         "  const checkpoint = " + checkpoint + ";\n"
         "  const reloadAfter = " + std::to_string(reload_after) + ", goneMs = " + std::to_string(gone_ms) + ";\n"
         "  const calls = [['desktop_info', undefined],\n"
         "    ['notify', { kind: 'info', text: '有一条新消息', route: '/tasks' }],\n"
         "    ['set_badge', { count: 3 }]];\n"
         "  const saved = JSON.parse(sessionStorage.getItem('flood') || 'null');\n"
         "  const st = saved || { counts: [], next: 0, issued: 0, done: 0, failed: 0, since: 0, reloads: 0, goneUntil: 0 };\n"
         "  let running = 0, leaving = false;\n"
         "  // Reports pile up in the address fragment, so that none is missed by a slow reader.\n"
         "  function note(text) { location.hash = location.hash.slice(1) + '&' + text; }\n"
         "  function passed() {\n"
         "    const n = st.counts[st.next++];\n"
         "    const rate = st.done / ((Date.now() - st.since) / 1000);\n"
         "    note('at' + n + '=' + st.failed + ',' + rate.toFixed(0) + ',' + st.reloads);\n"
         "    if (checkpoint) checkpoint(n);\n"
         "  }\n"
         "  async function worker() {\n"
         "    running++;\n"
         "    for (;;) {\n"
         "      if (leaving ? Date.now() >= st.goneUntil : st.issued >= st.counts[st.counts.length - 1]) break;\n"
         "      if (reloadAfter && !leaving && st.reloads === 0 && st.issued >= reloadAfter) {\n"
         "        leaving = true;\n"
         "        st.reloads++;\n"
         "        st.goneUntil = Date.now() + goneMs;\n"
         "        sessionStorage.setItem('flood', JSON.stringify(st));\n"
         "        setTimeout(() => location.reload(), 0);\n"
         "      }\n"
         "      const [cmd, args] = calls[st.issued++ % calls.length];\n"
         "      try { await invoke(cmd, args); } catch (e) { st.failed++; }\n"
         "      if (leaving) continue;\n"
         "      st.done++;\n"
         "      if (st.next < st.counts.length && st.done >= st.counts[st.next]) passed();\n"
         "    }\n"
         "    if (--running !== 0 || leaving) return;\n"
         "    sessionStorage.removeItem('flood');\n"
         "    while (st.next < st.counts.length) passed();\n"
         "    // How long the page that is gone goes on calling.\n"
         "    note('done=' + Math.max(0, st.goneUntil - Date.now()));\n"
         "    if (checkpoint) checkpoint(0);\n"
         "  }\n"
         "  function start() { for (let i = 0; i < 16; i++) worker(); }\n"
         "  if (saved) start();\n"
         "  return { run(counts) { st.counts = counts; st.since = Date.now(); start(); } };\n"
         "})();\n"
         "if (location.hash.indexOf('ready=1') < 0) location.hash = 'ready=1';\n";
}

inline std::string page_html(const std::string& invoke, const std::string& checkpoint = "null", long reload_after = 0,
                             long gone_ms = 60000) {
  return "<!doctype html><html><head><meta charset=utf-8><title>flood</title></head><body><p>flood</p>"
         "<script>\n" + flood_script(invoke, checkpoint, reload_after, gone_ms) + "</script></body></html>";
}

struct Report {
  long failed = 0;
  double calls_per_s = 0;
  long reloads = 0;
};
// "<failed>,<calls per second>,<reloads>"
inline Report parse_report(const std::string& text) {
  Report r;
  r.failed = std::atol(text.c_str());
  auto comma = text.find(',');
  if (comma == std::string::npos) return r;
  r.calls_per_s = std::atof(text.c_str() + comma + 1);
  comma = text.find(',', comma + 1);
  if (comma != std::string::npos) r.reloads = std::atol(text.c_str() + comma + 1);
  return r;
}

inline long rss_kb(int pid) {
  return procfs::status_value(procfs::read_all("/proc/" + std::to_string(pid) + "/status"), "VmRSS:");
}

// The child processes of `parent` whose command name is `comm`.
inline std::vector<int> children_named(int parent, const std::string& comm) {
  std::vector<int> out;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto f = procfs::stat_fields(pid);
      if (f.size() > 1 && std::atoi(f[1].c_str()) == parent && procfs::comm_of(pid) == comm) out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

// The resident size of the largest of `parent`'s WebKitWebProcess children: the one that hosts
// the flooding page (WebKit may keep another for other pages).
inline long web_rss_kb(int parent) {
  long best = 0;
  for (int pid : children_named(parent, "WebKitWebProces")) best = std::max(best, rss_kb(pid));
  return best;
}

}  // namespace flood
