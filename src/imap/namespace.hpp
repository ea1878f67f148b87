// Where the service's folders live on a server: under the personal
// namespace's prefix (RFC 2342). Most servers have none ("Important" is a
// top-level folder); others keep every folder of the user below INBOX
// ("INBOX." with "." as the delimiter) and refuse a top-level CREATE.
// Internal to quillet_imap.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quillet::imap {

class Session;

// The first personal namespace the server announced.
struct PersonalNamespace {
    std::string prefix;   // "" or e.g. "INBOX."
    char delimiter = 0;   // 0: the server has no hierarchy (or it is not known yet)
    bool delimiterKnown = false;
};

// The mailbox name on the server for a folder name as the service knows it
// (configured or recorded). A "/" in a name is a level of the hierarchy
// whatever the server's delimiter: on a "." server "Rechnungen/Überweisung"
// is "Rechnungen.Überweisung" (such servers refuse "/" in a name); the
// server's own delimiter in a name is a level too. Then left as it is:
// INBOX, every name where the prefix is empty, and a name that is absolute
// on this server already: one that starts with the prefix, or with INBOX
// and the delimiter (a folder below INBOX). Any other name is placed under
// the prefix. A leading INBOX of an absolute name is written "INBOX" (its
// case does not matter to the server, and LIST shows it so).
std::string placeInNamespace(const PersonalNamespace& ns, std::string_view name);

// The personal namespace as NAMESPACE reports it, once per session: only
// asked of a server that announces NAMESPACE (CAPABILITY first where the
// capabilities are unknown); a refused NAMESPACE counts as no prefix. Fails
// only when the connection breaks.
Result<const PersonalNamespace*> personalNamespace(Session& session);

// placeInNamespace with this session's namespace. INBOX costs no command;
// a name with a "/" on a server whose NAMESPACE did not tell the delimiter
// asks LIST "" "" for it, once.
Result<std::string> serverFolderName(Session& session, const std::string& name);

}  // namespace quillet::imap
