// One fetched INBOX message as the classifier and the records see it.
#pragma once

#include <cstdint>
#include <string>

#include "common/time.hpp"

namespace quillet::imap {

struct EmailSummary {
    std::uint32_t UID = 0;
    std::string Subject;    // RFC 2047 words decoded (UTF-8, ISO-8859-1, US-ASCII)
    std::string From;       // mailbox@host, without display name
    std::string FromName;   // that sender's display name, words decoded, on one line; empty when none
    Time Date;              // INTERNALDATE with the server's zone
    std::string MessageID;  // as sent, angle brackets included
    std::string Body;       // first 4000 raw bytes of the whole message
};

}  // namespace quillet::imap
