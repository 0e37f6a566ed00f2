/*
 * Decides what becomes of a URL: load it in the window, hand it to the system's opener, or refuse
 * it. The main window's hooks test the console origin before the scheme, and outside links from
 * both windows pass one limiter whose record lives in Shell. The page-load hook completes the
 * cycle by recording whether the console is shown and withdrawing the permission that
 * allow_navigation reads for local pages. The open_external command is judged by the trusted
 * domain list instead of the limiter.
 */
#include "navigation/navigation.hpp"

#include <algorithm>
#include <cctype>

#include "common/diag.hpp"
#include "config/app_config.hpp"
#include "state/state.hpp"

namespace vmr {

namespace {

bool is_web_scheme(const std::string& s) { return s == "http" || s == "https"; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_ip_address(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;  // IPv6 literal
  if (host.empty()) return false;
  // IPv4 in the dotted form (the parser keeps the text as written).
  return std::all_of(host.begin(), host.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

// Logs the scheme alone, which keeps the path and query of a refused URL out of the log.
void refuse_line(const Url& url) { shell_log("拦下了一次跳转：" + url.scheme()); }

}  // namespace

bool allow_external_open(Shell& shell, std::chrono::steady_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  return shell.external_opens.with([&](std::vector<std::chrono::steady_clock::time_point>& opens) {
    // Whole seconds of age; an entry later than now has no age and stays.
    std::erase_if(opens, [&](auto t) { return t <= now && duration_cast<seconds>(now - t).count() >= 60; });
    // Ages are cut to whole seconds. With opens at 0.0 s and 0.4 s, a third at 0.9 s finds two of
    // age 0 and is refused; at 1.0 s the first has age 1, one is left, and it may go ahead.
    size_t within_second = 0;
    for (auto t : opens)
      if (t > now || duration_cast<seconds>(now - t).count() == 0) ++within_second;
    if (within_second >= 2) return false;
    if (opens.size() >= 10) return false;
    opens.push_back(now);
    return true;
  });
}

void open_in_browser(vfw::App& app, const std::string& url) {
  auto opener = app.facilities().impls.opener;
  if (!opener) return;
  (void)opener->open_url(url);
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

const std::vector<std::string>& trusted_domains() {
  // Built once, on the first call, and shared by reference afterwards. The entries must be lower
  // case, because is_trusted_link lowers the host and then compares bytes.
  static const std::vector<std::string> domains = [] {
    std::vector<std::string> d{ascii_lower(kServiceDomain)};
    const char* platforms[] = {
        // Xiaohongshu: main, the two short-link domains under two top-level domains, international.
        "xiaohongshu.com", "xhslink.com", "xhslink.cn", "xhs.com", "xhs.cn", "rednote.com",
        // Douyin.
        "douyin.com", "iesdouyin.com",
        // WeChat and QQ.
        "qq.com", "wechat.com",
        // Bilibili: main and short link.
        "bilibili.com", "b23.tv",
        // Weibo.
        "weibo.com", "weibo.cn",
        // Kuaishou.
        "kuaishou.com", "gifshow.com",
        // Baidu.
        "baidu.com",
        // YouTube: main and short link.
        "youtube.com", "youtu.be",
        "tiktok.com", "instagram.com", "facebook.com",
        // X under its current and its former name.
        "x.com", "twitter.com",
        "linkedin.com", "pinterest.com", "threads.net"};
    for (const char* p : platforms) d.emplace_back(p);
    return d;
  }();
  return domains;
}

bool is_trusted_link(const Url& url) {
  if (url.scheme() != "https") return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  if (!url.has_authority() || url.host().empty()) return false;
  const std::string host = ascii_lower(url.host());
  if (is_ip_address(host)) return false;
  for (const auto& d : trusted_domains())
    if (host_matches_domain(host, d)) return true;
  return false;
}

bool local_window_navigation(vfw::AppHandle app, const Url& url) {
  if (is_internal_url(url)) return true;
  // The scheme is tested first because a granted allow_external_open records an open; another
  // scheme must not use up the allowance.
  if (is_web_scheme(url.scheme()) && allow_external_open(*shell_state(*app))) open_in_browser(*app, url.to_string());
  return false;
}

bool allow_navigation(vfw::AppHandle app, const Url& url) {
  auto shell = shell_state(*app);
  if (same_origin(url, shell->console_url)) return true;
  if (is_internal_url(url)) {
    // The flag is read but not cleared here; on_main_page_load clears it when a page starts to
    // load.
    if (shell->local_nav_expected.load()) return true;
    refuse_line(url);
    return false;
  }
  const std::string& scheme = url.scheme();
  if (scheme == "blob") {
    auto inner = Url::parse(url.path());
    if (inner && same_origin(*inner, shell->console_url)) return true;
    refuse_line(url);
    return false;
  }
  if (is_web_scheme(scheme) || scheme == "mailto") {
    if (allow_external_open(*shell)) open_in_browser(*app, url.to_string());
    // The answer is false even when the link was opened, so the window stays on its present page.
    return false;
  }
  if (scheme == "about" && (url.path() == "blank" || url.path() == "srcdoc")) return true;
  refuse_line(url);
  return false;
}

void handle_new_window(vfw::AppHandle app, const Url& url) {
  auto shell = shell_state(*app);
  if (same_origin(url, shell->console_url)) {
    if (vfw::Window main = app->get_window("main")) (void)main.navigate(url);
    return;
  }
  const std::string& scheme = url.scheme();
  if ((is_web_scheme(scheme) || scheme == "mailto") && allow_external_open(*shell))
    open_in_browser(*app, url.to_string());
}

void on_main_page_load(vfw::AppHandle app, vfw::Window&, const Url& url, vfw::PageLoadEvent event) {
  auto shell = shell_state(*app);
  const bool console = same_origin(url, shell->console_url);
  if (event == vfw::PageLoadEvent::Started) {
    shell->console_shown.exchange(console);
    // Whichever page commits ends the permission to load a local page: a console page that
    // commits first (a stored session enters the console at once) has replaced the start-up
    // load of shell.html, so no local load is still to come.
    shell->local_nav_expected.store(false);
    return;
  }
  // This is a prefix test, so "/login/x" counts as well as "/login".
  if (!console || url.path().rfind("/login", 0) != 0) return;
  (void)start_thread_or_report(thread_start_of(*app), "auto-login",
                               [app, run = hooks_of<NavigationHooks>(*app).try_auto_login] { run(app); });
}

namespace {

void cmd_open_external(const vfw::Invoke& inv, std::string text) {
  auto url = Url::parse(text);
  if (!url || !is_trusted_link(*url)) return inv.resolve(false);
  // The parsed URL is written out again, so what opens is the URL that was judged and not the
  // page's raw text.
  open_in_browser(inv.app(), url->to_string());
  // True means that the link was accepted; open_in_browser drops a failure of the opener, so the
  // page does not learn of it.
  inv.resolve(true);
}

}  // namespace

std::vector<CommandEntry> navigation_commands() {
  return {command("open_external", Guard::Console, Kind::Sync, cmd_open_external, {"url"})};
}

}  // namespace vmr
