// The settings page's connection test: posts the IMAP fields as multipart
// form data to /test-connection and shows the answer beside the button.
(function () {
  "use strict";
  var button = document.getElementById("test-connection");
  var result = document.getElementById("test-result");
  var form = document.getElementById("settings-form");
  if (!button || !result || !form) return;

  var fields = ["imap_host", "imap_port", "imap_user", "imap_username", "imap_pass", "imap_cert_sha256"];
  var certInfo = document.getElementById("cert-info");
  var trust = document.getElementById("trust-cert");
  var offered = "";

  // A certificate that did not verify: its details and the trust button.
  function showCertificate(cert) {
    if (!certInfo) return;
    if (!cert) {
      certInfo.hidden = true;
      return;
    }
    [["cert-subject", cert.subject], ["cert-issuer", cert.issuer], ["cert-sha256", cert.sha256]].forEach(function (pair) {
      var el = document.getElementById(pair[0]);
      if (el) el.textContent = pair[1] || "";
    });
    // The validity dates come in UTC; shown like every other time of the pages.
    [["cert-not-before", cert.not_before], ["cert-not-after", cert.not_after]].forEach(function (pair) {
      var el = document.getElementById(pair[0]);
      if (!el) return;
      el.textContent = "";
      if (!pair[1]) return;
      var t = document.createElement("time");
      t.setAttribute("datetime", pair[1]);
      t.textContent = pair[1];
      el.appendChild(t);
      if (window.quilletTimes) window.quilletTimes.localize(el);
    });
    offered = cert.sha256 || "";
    certInfo.hidden = false;
  }

  if (trust) {
    trust.addEventListener("click", function () {
      var input = form.elements.namedItem("imap_cert_sha256");
      if (input && offered) input.value = offered;
      certInfo.hidden = true;
      show("pending", "Certificate trusted in the form: test again, then save the settings.");
    });
  }

  function show(kind, text) {
    result.className = "test-result is-" + kind;
    result.textContent = text;
  }

  var busy = false;
  button.addEventListener("click", function () {
    if (busy) return;
    var data = new FormData();
    fields.forEach(function (name) {
      var input = form.elements.namedItem(name);
      if (input) data.append(name, input.value);
    });
    var token = form.elements.namedItem("csrf_token");
    if (token) data.append("csrf_token", token.value);
    var tls = form.elements.namedItem("imap_tls");
    if (tls && tls.checked) data.append("imap_tls", "on");

    // Marked busy rather than disabled: a disabled button loses the
    // keyboard focus, and the person would have to find their place again.
    busy = true;
    button.setAttribute("aria-disabled", "true");
    show("pending", "Connecting\u2026");
    fetch("/test-connection", { method: "POST", body: data, credentials: "same-origin" })
      .then(function (res) {
        var type = res.headers.get("Content-Type") || "";
        if (type.indexOf("application/json") !== 0) {
          // The login check answers with the sign-in page instead.
          throw new Error("Your session has ended. Please sign in again.");
        }
        return res.json();
      })
      .then(function (answer) {
        showCertificate(answer.certificate);
        if (answer.success) {
          show("ok", "\u2713 Connection works: signed in and out again.");
        } else {
          show("error", "\u2717 " + (answer.error || "The test failed."));
        }
      })
      .catch(function (err) {
        show("error", "\u2717 " + (err && err.message ? err.message : "The test could not be run."));
      })
      .then(function () {
        busy = false;
        button.removeAttribute("aria-disabled");
      });
  });
})();
