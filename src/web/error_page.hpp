// Our own refusals and failures as pages of the site (title, language,
// navigation), with the status and message text the caller gives. The
// plain-text "404 page not found" and "405 method not allowed" of the
// router stay as they are.
#pragma once

#include <string_view>

#include "http/message.hpp"

namespace quillet::web {

void errorPage(http::Response& w, int status, std::string_view message);

}  // namespace quillet::web
