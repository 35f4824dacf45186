// The local pages and the bridge script, as templates filled from the window's status.
#include <array>
#include <utility>

#include "json.hpp"
#include "window.hpp"

namespace tarvex::window {

namespace {

using Fill = std::pair<std::string_view, std::string_view>;

// Replaces every placeholder of the template in one pass. What is put in is never scanned again,
// so a status text that reads like a placeholder stays as it is.
template <std::size_t N>
std::string fill(std::string_view tmpl, const std::array<Fill, N>& values) {
    std::string out;
    // The reservation is only a starting size; the string grows as longer values need it.
    out.reserve(tmpl.size() + 1024);
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        // Each pass copies the text up to the next "__" and then tries the keys there. When no
        // mark remains, the tail is copied after the loop.
        const auto mark = tmpl.find("__", pos);
        if (mark == std::string_view::npos) break;
        out.append(tmpl, pos, mark - pos);
        pos = mark;
        bool replaced = false;
        // Keys are tried in array order and the first prefix match wins, so a key that is a prefix
        // of another would shadow it if listed first.
        for (const auto& [key, value] : values) {
            if (tmpl.substr(pos).starts_with(key)) {
                out += value;
                pos += key.size();
                replaced = true;
                break;
            }
        }
        // When no key matches, one '_' is copied and the scan resumes one byte on. So "___LOOK__"
        // yields "_" and then the filled look, and names such as __corvaleStatus in the scripts
        // pass through unchanged. A placeholder missing from the array stays in the output as
        // plain text.
        if (!replaced) {
            out += '_';
            ++pos;
        }
    }
    // Copies what follows the last mark, or the whole template when it holds none.
    out.append(tmpl, pos);
    return out;
}

// Fonts, palette and the few rules that the main page and the rail share.
constexpr std::string_view look = R"(<link rel="preconnect" href="https://fonts.googleapis.com">
<link rel="preconnect" href="https://fonts.gstatic.com" crossorigin>
<link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Fraunces:opsz,wght@9..144,300..700&amp;family=Geist:wght@300..600&amp;family=IBM+Plex+Mono:wght@400;500&amp;display=swap">
<style>
:root {
  --paper: #fbf8f2;
  --porcelain: #f3efe7;
  --ink: #151511;
  --cobalt: #1767b2;
  --deep: #0d477f;
  --abyss: #0a3660;
  --sky: #dcebf7;
  --signal: #ed7d3a;
  --line: rgba(23, 103, 178, .26);
  --soft: rgba(13, 71, 127, .8);
  --on: #fff;
  --on-soft: rgba(255, 255, 255, .78);
  --serif: Fraunces, Georgia, "Times New Roman", "DejaVu Serif", serif;
  --sans: Geist, system-ui, "Cantarell", "Noto Sans", "DejaVu Sans", sans-serif;
  --mono: "IBM Plex Mono", ui-monospace, "DejaVu Sans Mono", "Liberation Mono", monospace;
  color-scheme: light;
}
*, *::before, *::after { box-sizing: border-box; }
.logo { display: inline-flex; align-items: center; gap: 9px; }
.logo svg { display: block; }
[hidden] { display: none !important; }
</style>)";

// Both pictures fill with currentColor, so the logo takes the text colour of the element it sits
// in, such as the header's --deep. The span carries the accessible name and the pictures are
// hidden from assistive tools.
constexpr std::string_view logo =
    R"(<span class="logo" role="img" aria-label="Corvale">)"
    R"(<svg viewBox="198 366 858 501" width="37.7" height="22" fill="currentColor" aria-hidden="true">)"
    R"(<path d="M608.7 424.5A250 250 0 1 0 608.7 807.5L544.4 730.9A150 150 0 1 1 544.4 501.1Z"/>)"
    R"(<path d="M790 616A110 110 0 1 0 1010 616A110 110 0 1 0 790 616Z"/></svg>)"
    R"(<svg viewBox="0 0 2466 501" width="108.3" height="22" fill="currentColor" aria-hidden="true">)"
    R"(<path d="M264.9 213.5A150 175 0 1 0 264.9 438.5L211.3 393.5A80 105 0 1 1 211.3 258.5Z)"
    R"(M361 326A150 175 0 1 1 661 326A150 175 0 1 1 361 326ZM431 326A80 105 0 1 0 591 326A80 105 0 1 0 431 326Z)"
    R"(M722 151h70v350h-70ZM792 300A230 149 0 0 1 1022 151V221A160 79 0 0 0 862 300Z)"
    R"(M1083 151h75L1233 400L1308 151h75L1273 501h-80Z)"
    R"(M1444 326A130 175 0 1 1 1704 326A130 175 0 1 1 1444 326ZM1514 326A60 105 0 1 0 1634 326A60 105 0 1 0 1514 326Z)"
    R"(M1674 151h70v350h-70ZM1920 0h70v501h-70Z)"
    R"(M2466 326A150 175 0 1 0 2430.9 438.5L2377.3 393.5A80 105 0 1 1 2396 326ZM2236 291V361H2396V291Z"/></svg>)"
    R"(</span>)";

// Its script keeps the last status in `last` and on each __corvaleStatus call shows one card. The
// name form shows in join mode or when no account is known. Otherwise a signed-in window shows the
// opening card, or the retry card when this page stands in for an unreachable or uncertified app
// and an app address is known. A window not signed in shows the connect card, or the waiting card
// while pairing. Submitting disables Continue until __corvaleJoinError re-enables it.
constexpr std::string_view main_page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvale</title>
__LOOK__
<style>
html, body { margin: 0; min-height: 100%; }
body {
  display: flex; flex-direction: column; min-height: 100vh;
  background: var(--paper); color: var(--ink); font-family: var(--sans); font-size: 16px;
  -webkit-user-select: none; user-select: none; cursor: default;
}
header, footer { display: flex; align-items: center; justify-content: space-between; gap: 16px; padding: 20px 28px; }
header { color: var(--deep); }
footer { font-size: 13px; color: var(--soft); }
main { flex: 1; display: flex; align-items: center; justify-content: center; padding: 24px 28px; }
.eyebrow { font-family: var(--mono); font-size: 12px; font-weight: 500; letter-spacing: .08em; text-transform: uppercase; color: var(--soft); min-height: 1em; }
.card { width: 100%; max-width: 480px; }
h1 { font-family: var(--serif); font-weight: 400; font-size: 40px; line-height: 1.1; margin: 12px 0 14px; color: var(--ink); }
p { margin: 0 0 20px; line-height: 1.5; color: var(--soft); }
.field { display: flex; align-items: baseline; gap: 2px; padding: 8px 0; border-bottom: 1px solid var(--line); font-size: 22px; }
.field:focus-within { border-bottom-color: var(--cobalt); }
.field input { flex: 1; min-width: 0; border: 0; outline: 0; padding: 0; background: transparent; font: inherit; color: var(--ink); text-align: right; }
.field input::placeholder { color: var(--line); }
.field .domain { color: var(--soft); }
.error { min-height: 1.5em; margin: 10px 0 14px; font-size: 14px; color: var(--signal); }
.actions { display: flex; align-items: center; flex-wrap: wrap; gap: 18px; margin-top: 6px; }
button { font: inherit; cursor: pointer; }
.primary, .secondary { display: inline-flex; align-items: center; gap: 10px; padding: 12px 22px; border: 0; border-radius: 999px; font-weight: 500; }
.primary { background: var(--cobalt); color: var(--on); }
.primary:hover, .primary:focus-visible { background: var(--deep); }
.primary:disabled { opacity: .65; cursor: default; }
.secondary { background: var(--sky); color: var(--deep); }
.key { font-family: var(--mono); color: var(--on-soft); }
.link { padding: 0; border: 0; background: none; color: var(--cobalt); text-decoration: underline; text-underline-offset: 3px; }
.code {
  margin: 0 0 22px; padding: 16px 22px; border: 1px solid var(--line); border-radius: 10px;
  background: var(--porcelain); color: var(--abyss); font-family: var(--mono); font-size: 44px; letter-spacing: .12em; text-align: center;
}
</style>
</head>
<body>
<header>__LOGO__<span class="eyebrow">Corvale for desktop</span></header>
<main>
<form id="join" class="card" hidden novalidate autocomplete="off">
  <div class="eyebrow" id="join-eyebrow">Sign in</div>
  <h1 id="join-heading">Your Corvale</h1>
  <p>Type its name, as in its address. The one of your team, of a client, of whoever invited you.</p>
  <label class="field"><input id="name" type="text" placeholder="your-team" aria-label="The name of your Corvale" spellcheck="false" autocapitalize="off" autocorrect="off" autocomplete="off"><span class="domain">.corvale.app</span></label>
  <div class="error" id="error" role="alert"></div>
  <div class="actions">
    <button class="primary" id="continue" type="submit"><span id="continue-label">Continue</span><span class="key" aria-hidden="true">↵</span></button>
    <button class="link" id="back" type="button" hidden>Back</button>
  </div>
</form>
<section id="connect" class="card" hidden>
  <div class="eyebrow" id="connect-eyebrow"></div>
  <h1>Connect this computer</h1>
  <p>Corvale opens in your browser so you can approve this computer there, signed in as you always are. After that, this window is your Corvale.</p>
  <div class="actions">
    <button class="primary" id="pair" type="button"><span>Connect to Corvale</span><span class="key" aria-hidden="true">↵</span></button>
    <button class="link" id="other" type="button">Use another Corvale</button>
  </div>
</section>
<section id="waiting" class="card" hidden>
  <div class="eyebrow">Waiting for your approval</div>
  <h1>Approve it in your browser</h1>
  <p id="asking">Asking Corvale for a code…</p>
  <p id="code-text" hidden>Corvale opened in your browser with this code. Check it is the same and press Connect there.</p>
  <div class="code" id="code" hidden></div>
  <div class="actions">
    <button class="primary" id="again" type="button" hidden>Open the page again</button>
    <button class="secondary" id="cancel" type="button">Cancel</button>
  </div>
</section>
<section id="opening" class="card" hidden>
  <div class="eyebrow" id="opening-eyebrow"></div>
  <h1>Opening Corvale…</h1>
</section>
<section id="unreachable" class="card" hidden>
  <div class="eyebrow" id="unreachable-eyebrow"></div>
  <h1 id="unreachable-heading">Corvale cannot be reached</h1>
  <p id="unreachable-text"></p>
  <div class="actions">
    <button class="primary" id="retry" type="button"><span id="retry-label">Try again</span><span class="key" aria-hidden="true">↵</span></button>
  </div>
</section>
</main>
<footer><span>While you talk, the work gets done</span><span>Corvale for desktop · made by Tarvex</span></footer>
<script>
(function () {
  "use strict";
  var joinMode = __JOIN__;
  // The window shows this page in place of a web app that it could not reach.
  var unreachable = new URLSearchParams(location.search).has("unreachable");
  // ... or one whose certificate it could not check: the host it tried.
  var uncertified = new URLSearchParams(location.search).get("certificate");
  var domain = "corvale.app";
  var last = {};

  function el(id) { return document.getElementById(id); }
  function show(id, on) { el(id).hidden = !on; }
  function bridge(name, arg) {
    if (window.corvaleDesktop) window.corvaleDesktop[name](arg);
  }
  function textOf(value) { return typeof value === "string" ? value : ""; }

  // Every text from outside goes in through textContent, never as markup.
  window.__corvaleStatus = function (s) {
    s = s || {};
    last = s;
    var account = textOf(s.account);
    var code = textOf(s.code);
    var join = joinMode || account === "";

    el("join-eyebrow").textContent = account ? "Another account" : "Sign in";
    el("join-heading").textContent = account ? "Add a Corvale" : "Your Corvale";
    show("back", account !== "");
    el("connect-eyebrow").textContent = account === "" ? ""
      : (account.indexOf(".") >= 0 || account.indexOf(":") >= 0) ? account : account + "." + domain;
    el("opening-eyebrow").textContent = account;
    el("unreachable-eyebrow").textContent = account;
    var app = textOf(s.app);
    el("unreachable-text").textContent = uncertified !== null
      ? "This computer reached " + uncertified + ", but its certificate could not be checked, so the window does not show it."
      : "This computer could not open " + app + ". Check that it is online, then try again.";
    el("unreachable-heading").textContent = uncertified !== null ? "Corvale cannot be shown" : "Corvale cannot be reached";
    el("code").textContent = code;
    show("asking", code === "");
    show("code-text", code !== "");
    show("code", code !== "");
    show("again", code !== "");

    var connectWasShown = !el("connect").hidden;
    show("join", join);
    var away = (unreachable || uncertified !== null) && !!s.signedIn && app !== "";
    show("opening", !join && !!s.signedIn && !away);
    show("unreachable", !join && away);
    show("connect", !join && !s.signedIn && !s.pairing);
    show("waiting", !join && !s.signedIn && !!s.pairing);
    if (join) setTimeout(function () { el("name").focus(); }, 0);
    else if (!el("connect").hidden && !connectWasShown) el("pair").focus();
    else if (!el("unreachable").hidden) el("retry").focus();
  };

  window.__corvaleJoinError = function (text) {
    el("error").textContent = text === undefined || text === null ? "" : String(text);
    el("continue").disabled = false;
    el("continue-label").textContent = "Continue";
    el("name").focus();
  };

  el("join").addEventListener("submit", function (event) {
    event.preventDefault();
    if (el("continue").disabled) return;
    var name = el("name").value.trim();
    if (name === "") {
      el("error").textContent = "Type the name of your Corvale: acme, say, for acme.corvale.app.";
      return;
    }
    el("error").textContent = "";
    el("continue").disabled = true;
    el("continue-label").textContent = "Looking for it…";
    bridge("join", name);
  });
  el("retry").addEventListener("click", function () {
    if (el("retry").disabled || !last.app) return;
    el("retry").disabled = true;
    el("retry-label").textContent = "Trying…";
    location.assign(String(last.app));
  });
  el("pair").addEventListener("click", function () { bridge("pair"); });
  el("again").addEventListener("click", function () { bridge("openPairPage"); });
  el("cancel").addEventListener("click", function () { bridge("cancelPairing"); });
  el("other").addEventListener("click", function () { bridge("addAccount"); });
  el("back").addEventListener("click", function () { bridge("account", last.account); });

  window.__corvaleStatus(__STATUS__);
})();
</script>
</body>
</html>
)html";

// Its __corvaleStatus rebuilds the list from nothing on each call. Each name in `accounts` gets
// one button labelled with its initials: "my team" gives "MT", "acme" gives "AC", and a name with
// no letters or digits gives "?". The name equal to `account` is marked current, and the add
// button comes last. Clicks post account or add_account, which accepts() takes only from the local
// pages.
constexpr std::string_view rail_page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Accounts</title>
__LOOK__
<style>
html, body { margin: 0; min-height: 100%; }
body { background: var(--abyss); -webkit-user-select: none; user-select: none; cursor: default; }
nav { display: flex; flex-direction: column; align-items: center; gap: 10px; padding: 14px 0; }
nav button {
  position: relative; width: 40px; height: 40px; padding: 0;
  border: 1px solid rgba(255, 255, 255, .2); border-radius: 8px; background: transparent;
  color: var(--on-soft); font-family: var(--mono); font-size: 14px; font-weight: 500; text-transform: uppercase; cursor: pointer;
}
nav button:hover, nav button:focus-visible { color: var(--on); border-color: var(--on-soft); }
nav button.current { background: var(--paper); border-color: var(--paper); color: var(--cobalt); }
nav button.current::before {
  content: ""; position: absolute; left: -9px; top: 8px; width: 3px; height: 22px; border-radius: 2px; background: var(--signal);
}
nav button.add { border-style: dashed; }
</style>
</head>
<body>
<nav id="rail" aria-label="Accounts"></nav>
<script>
(function () {
  "use strict";
  function bridge(name, arg) {
    if (window.corvaleDesktop) window.corvaleDesktop[name](arg);
  }
  function initials(name) {
    var words = name.replace(/[^A-Za-z0-9]+/g, " ").trim().split(" ").filter(function (w) { return w !== ""; });
    if (words.length >= 2) return (words[0].charAt(0) + words[1].charAt(0)).toUpperCase();
    if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
    return "?";
  }
  function button(label, text, onClick) {
    var b = document.createElement("button");
    b.type = "button";
    b.title = label;
    b.setAttribute("aria-label", label);
    b.textContent = text;
    b.addEventListener("click", onClick);
    return b;
  }

  // Names go in as attributes and textContent only.
  window.__corvaleStatus = function (s) {
    s = s || {};
    var rail = document.getElementById("rail");
    while (rail.firstChild) rail.removeChild(rail.firstChild);
    (Array.isArray(s.accounts) ? s.accounts : []).forEach(function (value) {
      var name = String(value);
      var b = button(name, initials(name), function () { bridge("account", name); });
      if (name === s.account) {
        b.className = "current";
        b.setAttribute("aria-current", "true");
      }
      rail.appendChild(b);
    });
    var add = button("Add a Corvale", "+", function () { bridge("addAccount"); });
    add.className = "add";
    rail.appendChild(add);
  };

  window.__corvaleStatus(__STATUS__);
})();
</script>
</body>
</html>
)html";

// It plays only with "play" in its query. The film has 6 seconds to start, a timer restarted once
// it is fetched, and then 9 seconds from its first "playing" event. A pointer press or key fades
// the picture and the volume over 350 ms, with a 600 ms fallback. A film that fails to fetch,
// decode or start ends the splash at once. Every path leads to end(), which posts splash_done at
// most once.
constexpr std::string_view splash_page = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Corvale</title>
<style>
html, body { margin: 0; width: 100%; height: 100%; overflow: hidden; background: #000; -webkit-user-select: none; user-select: none; }
video { display: block; width: 100%; height: 100%; object-fit: contain; background: #000; transition: opacity .35s; }
video.skipped { opacity: 0; }
</style>
</head>
<body>
<video id="film" src="__FILM__" preload="auto" playsinline disablepictureinpicture disableremoteplayback></video>
<script>
(function () {
  "use strict";
  // Without "play" the film is only loaded, ready for the window to show.
  if (!new URLSearchParams(location.search).has("play")) return;
  var video = document.getElementById("film");
  var ended = false;
  var skipped = false;

  function end() {
    if (ended) return;
    ended = true;
    video.pause();
    if (window.corvaleDesktop) window.corvaleDesktop.splashDone();
  }
  function skip() {
    if (skipped || ended) return;
    skipped = true;
    video.classList.add("skipped");
    var from = video.volume;
    var began = performance.now();
    (function fade(now) {
      var t = Math.min(1, Math.max(0, (now - began) / 350));
      video.volume = from * (1 - t);
      if (t < 1) requestAnimationFrame(fade);
      else end();
    })(began);
    // Frames may not come while the window is hidden; the splash still ends.
    setTimeout(end, 600);
  }

  video.addEventListener("ended", end);
  window.addEventListener("pointerdown", skip);
  window.addEventListener("keydown", skip);
  // The film's limit counts from its start: on a busy machine fetching it and readying the
  // decoders take seconds, which must not cut its end. A film that does not get to its start,
  // at either step, ends the splash sooner.
  var waiting = 0;
  function wait() {
    clearTimeout(waiting);
    waiting = setTimeout(end, 6000);
  }
  wait();
  video.addEventListener("playing", function () {
    clearTimeout(waiting);
    setTimeout(end, 9000);
  }, { once: true });
  // Without decoders for the film the player would only wait: the splash ends at once.
  if (!video.canPlayType('video/mp4; codecs="avc1.4D401F, mp4a.40.2"')) {
    end();
    return;
  }
  // The web view's media player reads only web, file and blob addresses, not the app's own
  // scheme: the film is read from the scheme and played from a blob.
  fetch(video.getAttribute("src"))
    .then(function (response) {
      if (!response.ok) throw new Error("the film answered " + response.status);
      return response.blob();
    })
    .then(function (film) {
      if (ended) return;
      video.addEventListener("error", end);
      wait();
      video.src = URL.createObjectURL(film);
      var started = video.play();
      if (started && typeof started.catch === "function") started.catch(end);
    })
    .catch(end);
})();
</script>
</body>
</html>
)html";

// It does nothing in a frame or a second time in the same page. It exposes a frozen corvaleDesktop
// that cannot be rewritten or redefined, whose methods post JSON shaped as from_page() expects,
// with every text forced to a string. ticket() numbers its requests from 1 per page and rejects
// after 20 seconds; a reply arriving later finds no entry and is dropped. On a page loaded with
// the splash mark, it removes the mark and lays a black veil that fades after load, or after 4
// seconds at most.
constexpr std::string_view bridge_template = R"js((function () {
  "use strict";
  if (window.top !== window.self || window.corvaleDesktop) return;

  var version = __VERSION__;
  var os = __OS__;
  var splashMark = __SPLASH_MARK__;
  // Kept now, before the page's own scripts can replace them.
  var stringify = JSON.stringify;
  var defineProperty = Object.defineProperty;

  function post(message) {
    try {
      window.ipc.postMessage(stringify(message));
    } catch (error) {
      console.error("Corvale app: could not reach the app", error);
    }
  }
  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  var waiting = new Map();
  var lastId = 0;
  function ticket() {
    return new Promise(function (resolve, reject) {
      var id = ++lastId;
      var timer = setTimeout(function () {
        waiting.delete(id);
        reject(new Error("The app did not answer."));
      }, 20000);
      waiting.set(id, { resolve: resolve, reject: reject, timer: timer });
      post({ t: "ticket", id: id });
    });
  }

  var desktop = Object.freeze({
    version: version,
    os: os,
    ticket: ticket,
    notify: function (title, body) { post({ t: "notify", title: text(title), body: text(body) }); },
    openExternal: function (url) { post({ t: "open", url: text(url) }); },
    pair: function () { post({ t: "pair" }); },
    openPairPage: function () { post({ t: "pair_page" }); },
    cancelPairing: function () { post({ t: "cancel_pairing" }); },
    join: function (name) { post({ t: "join", name: text(name) }); },
    account: function (name) { post({ t: "account", name: text(name) }); },
    addAccount: function () { post({ t: "add_account" }); },
    splashDone: function () { post({ t: "splash_done" }); }
  });
  defineProperty(window, "corvaleDesktop", { value: desktop, writable: false, configurable: false, enumerable: true });

  window.__corvaleReply = function (id, ok, value) {
    var request = waiting.get(id);
    if (!request) return;
    waiting.delete(id);
    clearTimeout(request.timer);
    if (ok) request.resolve(value);
    else request.reject(new Error(value));
  };

  // After the splash film the page comes up from black.
  if (location.hash === splashMark) {
    history.replaceState(history.state, "", location.href.split("#")[0]);
    var veil = document.createElement("div");
    veil.style.cssText = "position:fixed;top:0;right:0;bottom:0;left:0;background:#000;z-index:2147483647;" +
      "pointer-events:none;opacity:1;transition:opacity .9s";
    var placed = function () {
      if (!document.documentElement) return false;
      document.documentElement.appendChild(veil);
      return true;
    };
    if (!placed()) {
      var watcher = new MutationObserver(function () { if (placed()) watcher.disconnect(); });
      watcher.observe(document, { childList: true });
    }
    var lifted = false;
    var lift = function () {
      if (lifted) return;
      lifted = true;
      requestAnimationFrame(function () {
        veil.style.opacity = "0";
        setTimeout(function () { veil.remove(); }, 1200);
      });
    };
    window.addEventListener("load", function () { setTimeout(lift, 150); });
    setTimeout(lift, 4000);
  }

  // The page's notifications reach the app as "notify" messages.
  class CorvaleNotification {
    constructor(title, options) {
      options = options || {};
      this.title = text(title);
      this.body = text(options.body);
      this.tag = text(options.tag);
      this.onclick = null;
      this.onshow = null;
      this.onerror = null;
      this.onclose = null;
      desktop.notify(this.title, this.body);
    }
    close() {}
    static get permission() { return "granted"; }
    static requestPermission(callback) {
      if (typeof callback === "function") callback("granted");
      return Promise.resolve("granted");
    }
  }
  defineProperty(window, "Notification", { value: CorvaleNotification, writable: true, configurable: true });
})();
)js";

// A JSON string literal, or the empty one when the text is not valid UTF-8.
std::string json_string(std::string_view s) {
    // It serves the bridge's version, OS and mark, so each is placed as a quoted, escaped script
    // string, and text that is not UTF-8 becomes "".
    std::string out;
    if (!json::append_string(out, s)) return "\"\"";
    return out;
}

// The status as a script literal inside the page: with every "<" escaped, no text can end the
// script element or open a comment in it.
std::string status_literal(const Status& status) {
    auto json = status_json(status);
    // A status that cannot be written gives an empty object, which the page scripts read as no
    // account and no accounts.
    if (!json) return "{}";
    std::string out;
    // The reservation fits a status without '<'; each '<' adds five bytes.
    out.reserve(json->size());
    for (char c : *json) {
        if (c == '<')
            out += "\\u003c";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string page(std::string_view path, const Status& status) {
    while (path.ends_with('/')) path.remove_suffix(1);
    // The splash needs no status. Its film address is relative, so the film is fetched from the
    // page's own local origin.
    if (path == "/splash") return fill(splash_page, std::array<Fill, 1>{{{"__FILM__", "/splash.mp4"}}});

    const std::string literal = status_literal(status);
    const bool rail = path == "/rail";
    // Only "/join" starts the main page in join mode, which shows the name form even when an
    // account is known.
    const std::string_view join = path == "/join" ? "true" : "false";
    // The rail template has no __LOGO__ or __JOIN__, so the same four fills serve both pages and
    // the unused ones are never found.
    return fill(rail ? rail_page : main_page, std::array<Fill, 4>{{
                                                  {"__LOOK__", look},
                                                  {"__LOGO__", logo},
                                                  {"__STATUS__", literal},
                                                  {"__JOIN__", join},
                                              }});
}

// The same markup that __LOGO__ puts into the main page.
std::string_view logo_markup() { return logo; }

std::string bridge_script(std::string_view version, std::string_view os) {
    const std::string v = json_string(version);
    const std::string o = json_string(os);
    // The mark is passed as a literal, so the script compares location.hash with exactly the
    // fragment that after_splash() appends.
    const std::string mark = json_string(splash_mark);
    return fill(bridge_template, std::array<Fill, 3>{{
                                     {"__VERSION__", v},
                                     {"__OS__", o},
                                     {"__SPLASH_MARK__", mark},
                                 }});
}

}  // namespace tarvex::window
