/*
 * Builds the HTML pages of the simulated web service as complete strings, from the arguments alone
 * and with no shared state, so the calls can come in any order. Each page function assembles its
 * own body, passing caller-supplied text through html_escape as it is inserted, then hands the
 * result to layout, which adds the head, the styles and the closing tags. Status codes, headers
 * and the handling of the posted forms are left to the caller. The forms and links fix route and
 * field names that the request handlers have to match.
 */
#include "pages.hpp"

namespace sim::service::pages {

namespace {

// The title is escaped here, so callers pass it plain; the body goes in as it is, so callers must
// have escaped every value in it. The raw literals end at the first ASCII parenthesis followed by
// a double quote, so that pair can't appear in the CSS. The page declares UTF-8, which the Chinese
// literals must be encoded in.
std::string layout(const std::string& title, const std::string& body) {
  return R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" + html_escape(title) +
         R"(</title>
<style>
body{font-family:"PingFang SC","Microsoft YaHei",system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1f2330}
header{background:#0f766e;color:#fff;padding:12px 24px;display:flex;gap:16px;align-items:center}
header a{color:#fff;text-decoration:none;opacity:.9}
main{max-width:760px;margin:24px auto;padding:0 16px}
.card{background:#fff;border-radius:10px;box-shadow:0 1px 3px rgba(0,0,0,.08);padding:20px;margin-bottom:16px}
button,input[type=submit]{font:inherit;padding:6px 14px;border-radius:6px;border:1px solid #0f766e;background:#0f766e;color:#fff;cursor:pointer;margin:4px 4px 4px 0}
button.secondary{background:#fff;color:#0f766e}
input[type=text]{font:inherit;padding:6px 10px;border:1px solid #ccd;border-radius:6px}
pre{background:#f0f2f5;padding:12px;border-radius:6px;white-space:pre-wrap;word-break:break-all;min-height:2em}
.code{font-family:ui-monospace,monospace;font-size:28px;letter-spacing:.12em}
.muted{color:#667}
.notice{color:#b45309}
</style></head><body>
)" + body + "\n</body></html>\n";
}

}  // namespace

// pair_message is used only on the desktop settings route and ignored elsewhere.
std::string console(const json& who, const std::string& route, const std::string& pair_message) {
  // A missing key falls back to an empty object and then to the default names below. A key that is
  // present with the wrong type, such as a null user, makes value() throw instead of using the
  // default.
  const json user = who.value("user", json::object());
  const json tenant = who.value("tenant", json::object());
  std::string name = user.value("display_name", std::string("用户"));
  std::string team = tenant.value("name", std::string("团队"));
  // This chunk opens the main element and the one at the end closes it, so further cards have to
  // be appended between the two.
  std::string body = R"(<header><strong>Velmora 控制台</strong>
<a href="/dashboard">概览</a><a href="/contents/new">新建内容</a><a href="/accounts">账号</a>
<a href="/settings/desktop">桌面端</a><span style="margin-left:auto">)" +
                     html_escape(team) + " · " + html_escape(name) + R"(</span></header>
<main>
<div class="card"><h2 id="route">)" + html_escape(route) +
                     R"(</h2><p class="muted">这是模拟的控制台页面。</p>
<p>桌面桥：<span id="bridge-state">检查中…</span></p></div>
)";
  // rfind with position 0 is a prefix test, so "/settings/desktop/pair" gets the pairing card too,
  // while "/settings" doesn't.
  if (route.rfind("/settings/desktop", 0) == 0) {
    body += R"(<div class="card"><h3>添加电脑</h3>
<form method="post" action="/settings/desktop/pair">
<p>输入桌面端显示的配对码：<input type="text" name="code" id="pair-code" autocomplete="off">
<input type="submit" value="允许这台电脑"></p></form>
<p class="notice" id="pair-message">)" +
            html_escape(pair_message) + R"(</p></div>
)";
  }
  // The data-args attributes are single-quoted so their JSON can keep its double quotes; a click
  // parses it and passes it to invoke. The script sits after the buttons because it binds them as
  // soon as it runs. findBridge looks for a window property by shape, an object with invoke and
  // listen functions, and the try block skips properties that throw when read. The state label is
  // set once at load, but each click searches again, so a bridge added later still works. Results
  // go through textContent and so are never parsed as markup.
  body += R"(<div class="card"><h3>桌面端命令</h3>
<button data-cmd="desktop_info" data-args='{}'>desktop_info</button>
<button data-cmd="notify" data-args='{"kind":"info","text":"来自控制台的测试通知","route":"/contents"}'>notify</button>
<button data-cmd="reauth" data-args='{"interactive":false}'>reauth（静默）</button>
<button data-cmd="reauth" data-args='{"interactive":true}'>reauth（重新登录）</button>
<button data-cmd="open_local" data-args='{"route":"/accounts"}'>open_local</button>
<button data-cmd="set_badge" data-args='{"count":3}'>set_badge 3</button>
<button data-cmd="set_badge" data-args='{"count":0}'>set_badge 0</button>
<button data-cmd="open_external" data-args='{"url":"https://www.velmora.cn/help"}'>open_external</button>
<button data-cmd="account_login" data-args='{"account_id":"5f1c2b7e-8d3a-4c61-9b2e-0a7d4e6f1c04","rebind":false}'>account_login</button>
<button data-cmd="reference_fetch" data-args='{"input":"看看这篇 https://www.xiaohongshu.com/explore/abc123"}'>reference_fetch</button>
<button class="secondary" data-cmd="sign_out" data-args='{}'>sign_out</button>
<pre id="out"></pre></div>
</main>
<script>
(function(){
  function findBridge(){
    var names = Object.getOwnPropertyNames(window);
    for (var i = 0; i < names.length; i++) {
      try {
        var v = window[names[i]];
        if (v && typeof v === "object" && typeof v.invoke === "function" && typeof v.listen === "function") return v;
      } catch (e) {}
    }
    return null;
  }
  var out = document.getElementById("out");
  function show(label, value){ out.textContent = label + "\n" + (typeof value === "string" ? value : JSON.stringify(value, null, 2)); }
  document.getElementById("bridge-state").textContent = findBridge() ? "已连接" : "没有（不在桌面端里）";
  document.querySelectorAll("button[data-cmd]").forEach(function(b){
    b.addEventListener("click", function(){
      var bridge = findBridge();
      var cmd = b.getAttribute("data-cmd");
      if (!bridge) { show(cmd, "不在桌面端里，无法调用"); return; }
      var args = JSON.parse(b.getAttribute("data-args"));
      bridge.invoke(cmd, args).then(function(r){ show(cmd + " ✓", r); }, function(e){ show(cmd + " ✗", e); });
    });
  });
})();
</script>)";
  return layout("Velmora 控制台", body);
}

// next is only displayed, as text: the page neither links nor redirects to it. An empty notice or
// next leaves its paragraph out.
std::string login(const std::string& next, const std::string& notice) {
  std::string body = R"(<header><strong>Velmora</strong></header><main><div class="card">
<h2>登录 Velmora</h2>
<p>请在 Velmora 桌面端登录，登录后会自动回到控制台。</p>)";
  if (!notice.empty()) body += "<p class=\"notice\">" + html_escape(notice) + "</p>";
  if (!next.empty()) body += "<p class=\"muted\">登录后前往：" + html_escape(next) + "</p>";
  body += "</div></main>";
  return layout("登录 · Velmora", body);
}

// Approve and deny are separate forms, so refusing needs no code; both carry request_id in a
// hidden field to name the request being decided. attempts_left appears only along with a notice,
// so a first visit shows no count.
std::string device(const std::string& request_id, const std::string& hostname,
                   const std::string& notice, int attempts_left) {
  std::string body = R"(<header><strong>Velmora</strong></header><main><div class="card">
<h2>允许这台电脑登录？</h2>
<p>电脑「)" + html_escape(hostname.empty() ? "未命名电脑" : hostname) +
                     R"(」请求登录你的 Velmora 账号。</p>
<form method="post" action="/device/approve">
<input type="hidden" name="request_id" value=")" +
                     html_escape(request_id) + R"(">
<p>请输入桌面端上显示的核对码：<input type="text" name="code" id="code" autocomplete="off"></p>
<input type="submit" value="允许">
</form>
<form method="post" action="/device/deny">
<input type="hidden" name="request_id" value=")" +
                     html_escape(request_id) + R"(">
<button class="secondary" type="submit">拒绝</button>
</form>)";
  if (!notice.empty()) {
    body += "<p class=\"notice\">" + html_escape(notice) + "（还可以再试 " +
            std::to_string(attempts_left) + " 次）</p>";
  }
  body += "</div></main>";
  return layout("允许登录 · Velmora", body);
}

// The form uses GET, so typing K7 opens /device?code=K7, with the code in the query string.
std::string device_lookup(const std::string& notice) {
  std::string body = R"(<header><strong>Velmora</strong></header><main><div class="card">
<h2>登录桌面端</h2>
<form method="get" action="/device">
<p>请输入桌面端上显示的核对码：<input type="text" name="code" autocomplete="off">
<input type="submit" value="继续"></p></form>)";
  if (!notice.empty()) body += "<p class=\"notice\">" + html_escape(notice) + "</p>";
  body += "</div></main>";
  return layout("登录桌面端 · Velmora", body);
}

std::string outcome(const std::string& title, const std::string& text, const std::string& link,
                    const std::string& link_text) {
  std::string body = "<header><strong>Velmora</strong></header><main><div class=\"card\"><h2>" +
                     html_escape(title) + "</h2><p>" + html_escape(text) + "</p>";
  // Escaping keeps a link with several parameters intact: "?a=1&b=2" is written with "&amp;" and
  // the browser turns it back when it reads the attribute. With an empty link, link_text is
  // unused.
  if (!link.empty()) {
    body += "<p><a id=\"desktop-link\" href=\"" + html_escape(link) + "\">" + html_escape(link_text) +
            "</a></p>";
  }
  body += "</div></main>";
  // The title is passed unescaped because layout escapes it; escaping it here as well would show
  // "A & B" as "A &amp; B" in the browser tab.
  return layout(title + " · Velmora", body);
}

// path is echoed back to the visitor, so it is escaped before it joins the body, which layout
// doesn't escape.
std::string not_found(const std::string& path) {
  return layout("找不到页面", "<main><div class=\"card\"><h2>找不到页面</h2><p>" + html_escape(path) +
                                  "</p></div></main>");
}

}  // namespace sim::service::pages
