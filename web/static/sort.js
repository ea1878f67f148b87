// While a sort of existing mail runs, its line follows it: /sort-existing/status
// every couple of seconds, the line and the bar written when they change,
// and the page loaded again once the sort stops (for its buttons and the
// new counts). Without this script a reload shows the same.
(function () {
  "use strict";
  var box = document.getElementById("sort-job");
  if (!box || box.getAttribute("data-state") !== "running") return;
  var line = document.getElementById("sort-job-line");
  var bar = document.getElementById("sort-progress");
  var url = box.getAttribute("data-status-url");
  function poll() {
    fetch(url, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) {
        if (!s) { setTimeout(poll, 5000); return; }
        if (s.state !== "running") { window.location.replace(window.location.pathname); return; }
        if (line.textContent !== s.line) line.textContent = s.line;
        if (bar) { bar.max = s.total; bar.value = s.done; }
        setTimeout(poll, 2000);
      })
      .catch(function () { setTimeout(poll, 5000); });
  }
  setTimeout(poll, 2000);
})();
