// While a pass of the user's own mailbox runs, the dashboard asks /status
// every two seconds and shows how far it got; when the pass ends it reloads
// once for the new counts. Without this script the page still works: the
// status line shows what it knew when the page was loaded.
(function () {
  "use strict";
  var box = document.getElementById("pass-status");
  if (!box || box.hidden) return;
  var waiting = document.getElementById("pass-waiting");
  var sorted = document.getElementById("pass-sorted");
  var url = box.getAttribute("data-status-url");

  function poll() {
    fetch(url, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) {
        if (!s) return;
        waiting.textContent = String(s.waiting);
        sorted.textContent = String(s.sorted);
        if (s.running) {
          setTimeout(poll, 2000);
        } else {
          window.location.replace("/dashboard");
        }
      })
      .catch(function () { setTimeout(poll, 5000); });
  }
  setTimeout(poll, 1000);
})();
