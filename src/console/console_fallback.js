(function () {
  var CONSOLE_ORIGIN = "__CONSOLE_ORIGIN__";
  var MIN_GAP_MS = 30000;
  var CHECK_EVERY_MS = 5000;
  var FIRST_CHECK_AFTER_MS = 10000;
  var BLANK_LIMIT = 3;
  var STORAGE_KEY = 'vmr-shell-reload-at';
  var CHUNK_ERROR = /ChunkLoadError|Loading (?:CSS )?chunk [\w./-]+ failed|Failed to fetch dynamically imported module|Importing a module script failed|error loading dynamically imported module/i;
  var STATIC_MARKER = '/_next/static/';
  var VISIBLE_ELEMENTS = 'img,svg,canvas,video,input,textarea,button,iframe';
  try {
    if (window.top !== window.self) return;
    if (window.location.origin !== CONSOLE_ORIGIN) return;
  } catch (e) { return; }
  if (window.__vmrWatchdog) return;
  window.__vmrWatchdog = true;

  var lastReload = 0;
  var blankCount = 0;

  function storedReloadAt() {
    try {
      var v = Number(window.sessionStorage.getItem(STORAGE_KEY));
      return isFinite(v) ? v : 0;
    } catch (e) { return null; }
  }
  function reloadOnce() {
    var stored = storedReloadAt();
    var last = stored === null ? lastReload : Math.max(lastReload, stored);
    var now = Date.now();
    if (now - last < MIN_GAP_MS) return false;
    lastReload = now;
    try { window.sessionStorage.setItem(STORAGE_KEY, String(now)); } catch (e) {}
    window.location.reload();
    return true;
  }
  function isChunkError(value) {
    if (value === undefined || value === null) return false;
    if (typeof value === 'string') return CHUNK_ERROR.test(value);
    var name = value.name ? String(value.name) : '';
    var message = value.message ? String(value.message) : '';
    return CHUNK_ERROR.test(name + ' ' + message);
  }
  window.addEventListener('error', function (ev) {
    var t = ev.target;
    if (t && t !== window && t.tagName && (t.tagName === 'SCRIPT' || t.tagName === 'LINK')) {
      var addr = String(t.src || t.href || '');
      if (addr.indexOf(STATIC_MARKER) !== -1) reloadOnce();
      return;
    }
    if (isChunkError(ev.error) || isChunkError(ev.message)) reloadOnce();
  }, true);
  window.addEventListener('unhandledrejection', function (ev) {
    if (isChunkError(ev.reason)) reloadOnce();
  });
  function isBlank() {
    var body = document.body;
    if (!body) return true;
    var text = body.innerText !== undefined ? body.innerText : body.textContent;
    if (String(text || '').trim() !== '') return false;
    return !body.querySelector(VISIBLE_ELEMENTS);
  }
  function check() {
    blankCount = isBlank() ? blankCount + 1 : 0;
    if (blankCount >= BLANK_LIMIT) {
      blankCount = 0;
      reloadOnce();
    }
  }
  function startWatch() {
    setTimeout(function () { setInterval(check, CHECK_EVERY_MS); }, FIRST_CHECK_AFTER_MS);
  }
  if (document.readyState === 'complete') startWatch();
  else window.addEventListener('load', startWatch);
})();
