// The code page follows what became of this browser's code request: it asks
// /verify/status until nothing can change any more, and shows "sent" or
// "could not send" as soon as that is known. Without this script the page
// shows what was known when it was loaded; a reload shows what is known now.
(function () {
  "use strict";
  var box = document.getElementById("code-mail");
  if (!box || box.getAttribute("data-watch") !== "true") return;
  var url = box.getAttribute("data-status-url");
  var views = {
    failed: document.getElementById("code-mail-failed"),
    sending: document.getElementById("code-mail-sending"),
    sent: document.getElementById("code-mail-sent")
  };
  var delay = 1000;

  function show(state) {
    if (!views[state]) return;
    Object.keys(views).forEach(function (k) { views[k].hidden = k !== state; });
  }

  function poll() {
    fetch(url, { credentials: "same-origin", cache: "no-store" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) {
        if (!s) return;
        show(s.state);
        if (s.final) return;
        // Quickly while the code is being sent, then less and less often.
        delay = s.state === "sending" ? 1000 : Math.min(delay * 2, 15000);
        setTimeout(poll, delay);
      })
      .catch(function () { setTimeout(poll, 5000); });
  }
  setTimeout(poll, 1000);
})();
