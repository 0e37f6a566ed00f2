#pragma once
// Reading the state of a page in the real host, and clicking it with the X pointer.
//
// A page answers a question (a script expression) by putting its value into its address
// fragment with history.replaceState: the address the host reports changes, the page's route
// (the part before "?") stays, and no hashchange event fires, so the page is not disturbed.
// Clicks go through the X server (xdotool), at the centre of the element a selector names,
// the way a user's pointer would reach the page.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "framework/app.hpp"
#include "gui_support.hpp"
#include "real_app.hpp"

namespace guitest {

// "%XX" escapes back to bytes (encodeURIComponent's output).
inline std::string uri_decode(const std::string& in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// A script string literal holding `text`.
inline std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

// The value of `expr` (made a string in the page) in the window's page, or nothing when the
// page does not answer within `limit`. An expression that throws answers "!error: <message>".
inline std::optional<std::string> page_value(vfw::AppHandle app, const std::string& label, const std::string& expr,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  static int n = 0;
  const std::string mark = "probe" + std::to_string(++n) + "=";
  const std::string script =
      "(() => { let v; try { v = String(" + expr + "); } catch (e) { v = '!error: ' + e.message; }"
      " const route = location.hash.slice(1).split('?')[0];"
      " history.replaceState(history.state, '', '#' + route + '?" + mark + "' + encodeURIComponent(v)); })();";
  std::optional<std::string> answer;
  bool sent = false;
  wait_for(
      [&] {
        vfw::Window w = app->get_window(label);
        if (!w) return true;  // no window: no answer
        if (!sent) sent = static_cast<bool>(w.eval(script));
        auto url = w.url();
        if (!url) return false;
        const std::string text = url->to_string();
        auto at = text.find(mark);
        if (at == std::string::npos) return false;
        answer = uri_decode(text.substr(at + mark.size()));
        return true;
      },
      limit, std::chrono::milliseconds(50));
  return answer;
}

// Asks `expr` again and again until the page answers "true" or `limit` has passed.
inline bool page_holds(vfw::AppHandle app, const std::string& label, const std::string& expr,
                       std::chrono::milliseconds limit) {
  return wait_for([&] { return page_value(app, label, "!!(" + expr + ")", std::chrono::seconds(3)) == "true"; },
                  limit);
}

// The route of the page (its fragment before any "?").
inline std::optional<std::string> page_route(vfw::AppHandle app, const std::string& label) {
  return page_value(app, label, "location.hash.slice(1).split('?')[0]");
}

// Toasts go away after a few seconds, which a loaded machine can spend before a check looks.
// This script makes the page record the text of every toast it shows from now on (as long as
// the document stays); toast_seen() asks that record.
inline std::string record_toasts_script() {
  return "(() => { const seen = window.__toastsSeen = [];"
         " const note = () => document.querySelectorAll('[data-sonner-toast]').forEach(t => {"
         " if (!seen.includes(t.textContent)) seen.push(t.textContent); });"
         " new MutationObserver(note).observe(document.body, {childList: true, subtree: true, characterData: true});"
         " return 'recording'; })()";
}
inline std::string toast_seen(const std::string& text) {
  return "(window.__toastsSeen || []).some(t => t.includes(" + js_string(text) + "))";
}

// Clicks the centre of the first element matching `selector` (whose text contains `text`,
// when given) with the X pointer, with the key `held` ("ctrl", "shift", ...) held down when
// given. False when there is no such element or the click failed.
inline bool x_click(vfw::AppHandle app, const std::string& label, const std::string& selector,
                    const std::string& text = "", const std::string& held = "") {
  const std::string find = "[...document.querySelectorAll(" + js_string(selector) + ")].find(e => e.textContent.includes(" +
                           js_string(text) + "))";
  auto where = page_value(app, label,
                          "(() => { const e = " + find +
                              "; if (!e) return 'none'; e.scrollIntoView({block: 'nearest'}); const r = e.getBoundingClientRect();"
                              " return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2); })()");
  if (!where || *where == "none" || where->rfind("!error", 0) == 0) {
    std::fprintf(stderr, "no element %s with text \"%s\" to click (%s)\n", selector.c_str(), text.c_str(),
                 where ? where->c_str() : "no answer");
    return false;
  }
  int x = 0, y = 0;
  if (std::sscanf(where->c_str(), "%d %d", &x, &y) != 2) return false;
  vfw::Window w = app->get_window(label);
  if (!w) return false;
  auto pos = w.outer_position();
  if (!pos) return false;
  const std::string click = held.empty() ? " click 1" : " keydown " + held + " click 1 keyup " + held;
  const std::string cmd =
      "xdotool mousemove --sync " + std::to_string(pos->x + x) + " " + std::to_string(pos->y + y) + click;
  return std::system(cmd.c_str()) == 0;
}

}  // namespace guitest
