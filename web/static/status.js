// The dashboard follows the user's runs, whatever started them (new mail,
// the 5-minute cycle, Process now): it asks /status every few seconds, shows
// how many wait and how many were sorted while a run goes, and reloads once
// when it ends, for the new counts. Without this script the page still
// works: the status line shows what it knew when the page was loaded.
(function () {
  "use strict";
  var box = document.getElementById("pass-status");
  if (!box) return;
  var waiting = document.getElementById("pass-waiting");
  var sorted = document.getElementById("pass-sorted");
  var url = box.getAttribute("data-status-url");
  var seenRunning = !box.hidden;
  var kRunning = 1000, kIdle = 2500;

  function poll() {
    // A tab nobody looks at asks nothing; it catches up once shown.
    if (document.hidden && !seenRunning) { setTimeout(poll, kIdle); return; }
    fetch(url, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) {
        if (!s) { setTimeout(poll, kIdle); return; }
        if (s.running) {
          seenRunning = true;
          // Written only when changed; the line is not a live region, so
          // a screen reader is not read the counts every second.
          if (waiting.textContent !== String(s.waiting)) waiting.textContent = String(s.waiting);
          if (sorted.textContent !== String(s.sorted)) sorted.textContent = String(s.sorted);
          box.hidden = false;
          setTimeout(poll, kRunning);
        } else if (seenRunning) {
          window.location.replace("/dashboard");
        } else {
          setTimeout(poll, kIdle);
        }
      })
      .catch(function () { setTimeout(poll, kIdle); });
  }
  setTimeout(poll, seenRunning ? kRunning : kIdle);
})();
