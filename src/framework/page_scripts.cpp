/*
 * Builds the scripts that give a page a Notification class and open certain clicked links through
 * the opener command. For each facility page_grant condenses the access table into a small grant,
 * and with_grant writes that grant as JSON in front of the script's fixed body. The script then
 * works out in the page, from its own address, whether it is granted. That answer only shapes what
 * the page sees and tries; the calls it makes still go through ipc.invoke.
 */
#include "framework/page_scripts.hpp"

#include "framework/app.hpp"

namespace vfw {

// Local pages get one yes or no from the table's own check, asked with the local origin's root
// address. Remote pages get a list of origins, gathered from the entries of the same key whose
// window pattern fits this label.
PageGrant page_grant(const AclTable& acl, const std::string& key, const std::string& window_label) {
  PageGrant g;
  g.local = acl.check(key, window_label, true, std::string(kLocalOrigin) + "/").allowed;
  auto it = acl.entries().find(key);
  if (it == acl.entries().end()) return g;
  for (const AclEntry& e : it->second) {
    if (e.context != AclEntry::Context::Remote || !glob_match(e.window_pattern, window_label)) continue;
    if (e.deny) {
      // Some remote page is refused: which one is the check's to say, call by call.
      g.remote_origins.clear();
      // One matching deny entry empties the list, including origins collected before it, whatever
      // the order of the entries. The local answer worked out above is kept.
      return g;
    }
    const std::string& p = e.remote_pattern;
    if (p.size() < 2 || p.compare(p.size() - 2, 2, "/*") != 0) continue;
    const std::string base = p.substr(0, p.size() - 2);
    if (base.find('*') != std::string::npos) continue;
    auto u = Url::parse(base);
    // Only an origin written plainly ("https://host[:port]") admits every page of that origin.
    if (!u || u->origin_text() != base) continue;
    g.remote_origins.push_back(base);
  }
  return g;
}

namespace {

// The page's own answer, worked out as its document starts. `GRANT` is replaced by the grant as
// a JSON object; pages of the local asset origin take its local answer, other pages the remote
// one, by their origin.
constexpr const char* kGrantedPrelude = R"JS(
  var grant = GRANT;
  var granted = String(location.href).indexOf(grant.localPrefix) === 0
    ? grant.local : grant.origins.indexOf(String(location.origin)) !== -1;
  var ipc = window.__VELMORA_IPC__;)JS";

// The wrapper function opened here is closed by the "})();" at the end of each body, so a body
// must keep that ending. It also keeps grant, granted and ipc out of the page's global scope and
// makes the link script's early return legal.
std::string with_grant(const std::string& body, const PageGrant& grant) {
  // The slash after the local origin matters: the script tests by prefix, and without it a longer
  // host or port beginning with the same text would count as local.
  Json g = {{"local", grant.local}, {"origins", grant.remote_origins}, {"localPrefix", std::string(kLocalOrigin) + "/"}};
  std::string prelude = kGrantedPrelude;
  // find is case-sensitive, so it meets the capital GRANT and not the variable before it; only
  // that first one is replaced. The dump is ASCII JSON, which reads as a JavaScript object literal
  // with its strings already escaped.
  prelude.replace(prelude.find("GRANT"), 5, g.dump(-1, ' ', true, Json::error_handler_t::replace));
  return "(function () {" + prelude + body;
}

// Permission is fixed when the document starts: requestPermission asks nobody and reports the same
// value. Only title and body are sent to the command; tag, icon and data merely stay readable on
// the object. Without a grant or ipc the constructor does not throw but fires "error" from a
// timer, which gives the page time to attach onerror after the constructor returns. "show" fires
// once the command has succeeded.
constexpr const char* kNotificationBody = R"JS(
  var permission = granted ? 'granted' : 'denied';
  function fire(target, type) {
    var ev = new Event(type);
    target.dispatchEvent(ev);
    var handler = target['on' + type];
    if (typeof handler === 'function') {
      try { handler.call(target, ev); } catch (e) { console.error(e); }
    }
  }
  function text(value) { return value === undefined || value === null ? '' : String(value); }
  class Notification extends EventTarget {
    constructor(title, options) {
      super();
      if (arguments.length < 1) {
        throw new TypeError("Failed to construct 'Notification': 1 argument required, but only 0 present.");
      }
      var o = options === undefined || options === null ? {} : options;
      var fields = { title: String(title), body: text(o.body), tag: text(o.tag), icon: text(o.icon),
        data: o.data === undefined ? null : o.data };
      Object.keys(fields).forEach(function (name) {
        Object.defineProperty(this, name, { value: fields[name], enumerable: true });
      }, this);
      this.onclick = null; this.onshow = null; this.onerror = null; this.onclose = null;
      var self = this;
      if (!granted || !ipc) {
        setTimeout(function () { fire(self, 'error'); }, 0);
        return;
      }
      ipc.invoke('notification|notify', { title: fields.title, body: fields.body })
        .then(function () { fire(self, 'show'); }, function () { fire(self, 'error'); });
    }
    close() {}
    static get permission() { return permission; }
    static requestPermission(callback) {
      if (typeof callback === 'function') setTimeout(function () { callback(permission); }, 0);
      return Promise.resolve(permission);
    }
  }
  Object.defineProperty(window, 'Notification', {
    value: Notification, writable: true, configurable: true, enumerable: false
  });
})();)JS";

constexpr const char* kLinkOpenerBody = R"JS(
  if (!granted || !ipc) return;
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  var HTML = 'http://www.w3.org/1999/xhtml', SVG = 'http://www.w3.org/2000/svg';
  var XLINK = 'http://www.w3.org/1999/xlink';
  // The page may replace these later; the script keeps the engine's own.
  var listen = EventTarget.prototype.addEventListener, unlisten = EventTarget.prototype.removeEventListener;
  // A link's address as the engine reads it: the href attribute, or an SVG link's xlink:href.
  function addressOf(n) {
    var raw = n.getAttribute('href');
    if (raw === null && n.namespaceURI === SVG) raw = n.getAttributeNS(XLINK, 'href');
    return raw;
  }
  function linkIn(path) {
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (!n || n.nodeType !== 1) continue;
      var link = n.namespaceURI === HTML ? n.localName === 'a' || n.localName === 'area'
                                         : n.namespaceURI === SVG && n.localName === 'a';
      if (link && addressOf(n) !== null) return n;
    }
    return null;
  }
  // The link's own target, else that of the document's first <base> that has one.
  function targetOf(link) {
    if (link.hasAttribute('target')) return link.getAttribute('target');
    var base = document.querySelector('base[target]');
    return base ? base.getAttribute('target') : '';
  }
  // WebKitGTK does not tell pages about the Super key, so a Super-click reads as a plain one.
  function superHeld(event) {
    return event.metaKey || event.getModifierState('Meta') || event.getModifierState('OS') ||
      event.getModifierState('Super');
  }
  function take(event, path) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || superHeld(event)) return;
    var link = linkIn(path);
    if (!link) return;
    var blank = String(targetOf(link)).toLowerCase() === '_blank';
    if (!blank && !event.ctrlKey && !event.shiftKey) return;
    var url;
    try { url = new URL(addressOf(link), document.baseURI); } catch (e) { return; }
    if (schemes.indexOf(url.protocol) === -1) return;
    event.preventDefault();
    ipc.invoke('opener|open_url', { url: url.href }).catch(function () {});
  }
  // A click is judged once the page's own handlers have run, wherever its dispatch ends. As it
  // starts (capturing at the window, before any element sees it) every other node on its way gets
  // a guard in both phases, behind the page's listeners there, and the window a last listener
  // behind the page's: the guard of the node where the page stopped the click's propagation
  // judges it, or else the last listener does.
  listen.call(window, 'click', function (event) {
    var path = event.composedPath();
    var nodes = path.filter(function (n) { return n !== window; });
    var done = false;
    function finish() {
      done = true;
      nodes.forEach(function (n) { unlisten.call(n, 'click', guard, true); unlisten.call(n, 'click', guard, false); });
      unlisten.call(window, 'click', last, false);
    }
    function judge() {
      if (done) return;
      finish();
      take(event, path);
    }
    function guard(e) { if (e === event && e.cancelBubble) judge(); }
    function last(e) { if (e === event) judge(); }
    nodes.forEach(function (n) { listen.call(n, 'click', guard, true); listen.call(n, 'click', guard, false); });
    listen.call(window, 'click', last, false);
    // A click no guard saw (stopped at once, at the window or by stopImmediatePropagation) keeps
    // its default action; its listeners go once its dispatch is over.
    setTimeout(function () { if (!done) finish(); }, 0);
  }, true);
})();)JS";

}  // namespace

std::string notification_page_script(const PageGrant& grant) { return with_grant(kNotificationBody, grant); }

std::string link_opener_page_script(const PageGrant& grant) { return with_grant(kLinkOpenerBody, grant); }

// Each script gets a grant for its own key, so a page may have notifications without the opener.
// The keys must stay equal to the command names the script bodies pass to ipc.invoke; otherwise
// the page would judge itself by one permission and call under another. A facility that is
// switched off adds no script, so the result may be empty.
std::vector<std::string> facility_page_scripts(const AclTable& acl, const std::string& label, bool notifications,
                                               bool opener) {
  std::vector<std::string> out;
  if (notifications) out.push_back(notification_page_script(page_grant(acl, "notification|notify", label)));
  if (opener) out.push_back(link_opener_page_script(page_grant(acl, "opener|open_url", label)));
  return out;
}

}  // namespace vfw
