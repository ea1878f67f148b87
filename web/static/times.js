// Times on the pages are written by the server in its own zone, with the
// offset, inside <time datetime="..."> elements. This shows each of them in
// the browser's zone and language instead; "... ago" texts are left alone.
// Without this script the server's text stays, which names its offset.
(function () {
  "use strict";
  var format = null;
  try {
    format = new Intl.DateTimeFormat(undefined, {
      year: "numeric", month: "short", day: "numeric",
      hour: "2-digit", minute: "2-digit", timeZoneName: "short"
    });
  } catch (e) {
    return;
  }

  // The text of a time given as ISO 8601 with an offset; null when the
  // browser cannot read it (the server's text is kept then).
  function local(iso) {
    var d = new Date(iso);
    return isNaN(d.getTime()) ? null : format.format(d);
  }

  // Every <time datetime> under root, once each.
  function localize(root) {
    var list = (root || document).querySelectorAll("time[datetime]");
    for (var i = 0; i < list.length; i++) {
      var el = list[i];
      if (el.getAttribute("data-local") === "1") continue;
      var text = local(el.getAttribute("datetime"));
      if (text === null) continue;
      // The server's text, zone and all, stays at hand on hover.
      if (!el.title) el.title = el.textContent;
      el.textContent = text;
      el.setAttribute("data-local", "1");
    }
  }

  // For the pages' own scripts that write times later (settings.js).
  window.quilletTimes = { local: local, localize: localize };
  localize(document);
})();
