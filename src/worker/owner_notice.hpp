// The owner's mail about a mailbox that stopped working: sent once the
// runs have stopped it for notify.after_minutes, and once more with the
// first run that works again. The state lives on the mailbox's health row,
// so a restart neither repeats nor forgets a mail, and a conditional
// update decides which instance sends it.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillet::worker {

// Kinds that stop the whole mailbox until someone acts: the login refused,
// the server unreachable or its certificate unverified, the stored password
// unreadable, the model's API key refused. Failures of single messages, a
// rate limit or an unavailable model pass by themselves and are not news.
bool stopsMailbox(ErrorKind kind) noexcept;

// The whole message (headers and body). stopped: the mailbox stopped for
// kind; otherwise it works again after having stopped for kind. publicURL
// (server.public_url) gives the dashboard's link; empty: no link.
std::string ownerNoticeMessage(std::string_view from, std::string_view to, bool stopped, ErrorKind kind,
                               std::string_view publicURL);

}  // namespace quillet::worker
