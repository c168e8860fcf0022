#include "commands/auth/signin_script.h"

namespace brimlet::commands::auth {
namespace {

// Bridge hooks go into the top frame only, and the message hook takes only messages from the page's own origin:
// a frame of another site must not be able to hand a token over.
constexpr std::string_view kScript = R"JS((function () {
  var PORT = __ZV_OAUTH_PORT__;
  var BASE = 'http://127.0.0.1:' + PORT + '/__ZV_OAUTH_SECRET__';
  var seq = 0, lastClick = 0, GESTURE_MS = 1500, progressTimer = null, forbiddenHandled = false, tokenSent = false;
  var isTop = (function () { try { return window.top === window.self; } catch (e) { return false; } })();
  console.log('[OAuth] JS injection running on: ' + location.origin + location.pathname);
  function where() { try { return location.origin + location.pathname; } catch (e) { return '(unknown)'; } }
  function beacon(msg) {
    try { if (seq > 60) return; seq += 1; new Image().src = BASE + '/oauth-debug?msg=' + encodeURIComponent(msg) + '&i=' + seq; } catch (e) {}
  }
  function idpHost(h) { return /(^|\.)accounts\.google\.[a-z.]+$|(^|\.)(youtube|gstatic|googleusercontent)\.com$/.test(h || ''); }
  function cut(t, n) { t = String(t == null ? '?' : t); return t.length > n ? t.slice(0, n) : t; }
  function noQuery(u) { try { var x = new URL(u, location.href); return x.origin + x.pathname; } catch (e) { return '(no url)'; } }
  beacon('inject frame=' + (isTop ? 'top' : 'sub') + ' at ' + where());
  try {
    addEventListener('pagehide', function () { beacon('pagehide ' + where()); });
    addEventListener('error', function (e) { beacon('js error: ' + cut(e && e.message, 120)); });
    addEventListener('error', function (e) { var t = e && e.target; if (t && t.tagName) beacon('resource error <' + t.tagName + '> ' + cut(noQuery(t.src || t.href || ''), 120)); }, true);
    addEventListener('unhandledrejection', function (e) { var r = e && e.reason; beacon('unhandled rejection: ' + cut(r && r.message || r, 120)); });
    document.addEventListener('DOMContentLoaded', function () { beacon('DOMContentLoaded ' + where()); check403(); });
    addEventListener('load', function () { beacon('window load ' + where()); check403(); });
  } catch (e) {}
  function toBrowser(href) {
    try {
      var u = new URL(href, location.href);
      if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
      beacon('new-window link → OS browser: ' + u.origin + u.pathname);
      location.href = BASE + '/oauth-external?url=' + encodeURIComponent(u.href);
      return true;
    } catch (e) { return false; }
  }
  function showProgress() {
    try {
      if (!document.body) return;
      var bar = document.getElementById('__zv_oauth_progress__');
      if (!bar) {
        var style = document.createElement('style');
        style.textContent = '#__zv_oauth_progress__{position:fixed;top:0;left:0;width:100%;height:3px;z-index:2147483647;pointer-events:none;background:#eee}' +
          '#__zv_oauth_progress__>div{width:40%;height:100%;background:#1a73e8;animation:__zv_slide 1.1s linear infinite}' +
          '@keyframes __zv_slide{from{transform:translateX(-100%)}to{transform:translateX(250%)}}';
        document.head.appendChild(style);
        bar = document.createElement('div'); bar.id = '__zv_oauth_progress__'; bar.appendChild(document.createElement('div'));
        document.body.appendChild(bar);
      }
      bar.style.display = 'block';
      clearTimeout(progressTimer);
      progressTimer = setTimeout(function () { bar.style.display = 'none'; }, 4000);
    } catch (e) {}
  }
  try {
    document.addEventListener('click', function (e) {
      var t = e.target;
      beacon('click <' + (t && t.tagName) + '> role=' + ((t && t.getAttribute && t.getAttribute('role')) || '') + ' inForm=' + !!(t && t.closest && t.closest('form')));
      lastClick = Date.now();
      if (!e.defaultPrevented) {
        var a = t && t.closest && t.closest('a[href]');
        var target = a ? (a.getAttribute('target') || '').toLowerCase() : '';
        if (a && ['', '_self', '_top', '_parent'].indexOf(target) < 0 && toBrowser(a.href)) { e.preventDefault(); e.stopPropagation(); return; }
      }
      if (t && t.closest && t.closest('button,input[type=submit],input[type=button],input[type=image],[role=button],a[href]')) showProgress();
    }, true);
  } catch (e) {}
  function check403() {
    try {
      if (forbiddenHandled || tokenSent || !isTop) return;
      var h = location.hostname;
      if (h === '127.0.0.1' || h === 'localhost' || h === '[::1]' || location.pathname.indexOf('oauth-loading.html') >= 0 || idpHost(h)) return;
      var text = (document.body && document.body.innerText) || '';
      if (!text || text.length >= 500 || (text.indexOf('403') < 0 && text.indexOf('Forbidden') < 0)) return;
      var via = null, nav = performance.getEntriesByType && performance.getEntriesByType('navigation')[0];
      if (nav && nav.responseStatus === 403) via = 'responseStatus';
      else if (/^403\b/.test((document.title || '').trim())) via = 'title';
      if (!via) return;
      forbiddenHandled = true;
      beacon('forbidden page (403) at ' + where() + ' via ' + via);
      location.href = BASE + '/oauth-blocked?host=' + encodeURIComponent(h.toLowerCase()) + '&via=' + via;
    } catch (e) {}
  }
  [0, 200, 600, 1200, 2500].forEach(function (ms) { setTimeout(check403, ms); });
  if (idpHost(location.hostname)) { beacon('IdP host(' + location.hostname + ') — 브릿지 훅 미주입'); return; }
  if (!isTop) { beacon('sub frame — 브릿지 훅 미주입'); return; }
  try {
    var close0 = window.close;
    window.close = function () { beacon('window.close() called at ' + where()); setTimeout(function () { close0.call(window); }, 200); };
  } catch (e) {}
  try {
    var open0 = window.open;
    window.open = function (url) {
      beacon('window.open → ' + (url ? noQuery(url) : '(no url)'));
      if (url && Date.now() - lastClick < GESTURE_MS) { if (toBrowser(url)) return null; }
      else if (url) beacon('window.open 무시 (클릭 없음 — 자동 팝업 추정)');
      try { var w = open0.apply(window, arguments); if (!w) beacon('window.open 결과 null (팝업 미생성)'); return w; }
      catch (e) { beacon('window.open threw: ' + cut(e, 80)); return null; }
    };
  } catch (e) {}
  if (location.href.indexOf('ruradode') >= 0 && location.href.indexOf('error=access_denied') >= 0) {
    console.log('[OAuth] user cancelled (access_denied)'); beacon('user cancelled (access_denied)');
    location.href = BASE + '/oauth-cancel'; return;
  }
  function sendToken(data, source) {
    tokenSent = true;
    console.log('[OAuth] Redirecting token to localhost:' + PORT);
    beacon('sendToken via ' + source + ' from ' + where());
    var text = typeof data === 'string' ? data : JSON.stringify(data);
    location.href = BASE + '/oauth-token?token=' + encodeURIComponent(text);
  }
  function carriesToken(d) {
    if (!d || typeof d !== 'object') return false;
    var p = d.params || {};
    return !!(d.pAccessToken || d.accessToken || p.pAccessToken || p.accessToken);
  }
  try {
    addEventListener('message', function (e) {
      if (e.origin !== location.origin) return;
      try { var d = typeof e.data === 'string' ? JSON.parse(e.data) : e.data; if (carriesToken(d)) sendToken(d, 'postMessage'); }
      catch (err) { console.log('[OAuth] postMessage parse error:', err); }
    });
  } catch (e) {}
  try {
    window.webkit = window.webkit || {};
    window.webkit.messageHandlers = window.webkit.messageHandlers || {};
    var bridge = { postMessage: function (d) { sendToken(d, 'webkit.vavi'); } };
    ['vavi', 'oauthCallback', 'vaviHandler'].forEach(function (k) { window.webkit.messageHandlers[k] = bridge; });
  } catch (e) { beacon('webkit.messageHandlers 등록 실패: ' + cut(e, 100)); }
  window.nfalhandler = function (d) { sendToken(d, 'nfalhandler'); return true; };
  window.responseFromAcquireTokenInteractive = function (result, params) {
    sendToken({ result: result, 'function': 'responseFromAcquireTokenInteractive', params: params }, 'responseFromAcquireTokenInteractive');
  };
  beacon('inject done (hooks registered)');
})();)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

}  // namespace

std::string injected_signin_script(std::uint16_t port, std::string_view secret) {
  std::string out(kScript);
  replace_all(out, "__ZV_OAUTH_PORT__", std::to_string(port));
  replace_all(out, "__ZV_OAUTH_SECRET__", secret);
  return out;
}

}  // namespace brimlet::commands::auth
