/*
 * Builds a complete HTML page for a request that ends in an error. The status selects a fixed
 * heading, the caller's message becomes the paragraph below it, and both are escaped before they
 * go into the markup. The response is first filled as a plain-text error and then turned into a
 * page, so the order of the steps in errorPage matters.
 */
#include "web/error_page.hpp"

#include <string>

#include <fmt/format.h>

#include "common/text.hpp"
#include "web/handler.hpp"

namespace quillet::web {

namespace {

// A status without its own case falls back by range: 500 gives "Something went wrong", 405 gives
// "This request cannot be done".
std::string_view heading(int status) {
    switch (status) {
        case 400: return "This request cannot be done";
        case 403: return "Refused";
        case 404: return "Not found";
        case 409: return "Not possible right now";
        case 429: return "Too many requests";
        case 502: return "The mail server did not answer as expected";
        case 503: return "Unavailable right now";
        default: return status >= 500 ? "Something went wrong" : "This request cannot be done";
    }
}

}  // namespace

void errorPage(http::Response& w, int status, std::string_view message) {
    // Plain text first: the same status and headers, with the text the
    // caller gave, so only the body becomes a page.
    w.plainError(status, message);
    const std::string_view title = heading(status);
    // This has to follow plainError: called later, that would put the plain text back over the
    // page.
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    // The arguments are numbered because the title is used twice, in the head and as the h1. A
    // literal brace added to this text must be doubled, or fmt reads it as a placeholder.
    w.body = fmt::format(
        R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>{0} · Quillet</title>
<link rel="icon" href="/static/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/static/style.css?v={1}">
</head>
<body class="page-error">
<a class="skip-link" href="#content">Skip to content</a>
<header class="topbar">
  <div class="topbar-inner">
    <a class="brand" href="/"><span>Quillet</span></a>
    <nav class="nav" aria-label="Main">
      <a href="/dashboard">Dashboard</a>
    </nav>
  </div>
</header>
<main class="container" id="content" tabindex="-1">
  <section class="card">
    <h1>{0}</h1>
    <p class="error-message" id="error-message">{2}</p>
    <p><a class="inline-link" href="/dashboard">Back to the dashboard</a></p>
  </section>
</main>
</body>
</html>
)",
        htmlEscape(title), kVersion, htmlEscape(message));
}

}  // namespace quillet::web
