// A message summary as the classifiers receive it, for tests that build one
// by hand.
#pragma once

#include <string>

#include "imap/email_summary.hpp"

namespace quillet::test {

inline imap::EmailSummary email(std::string from, std::string subject, std::string body) {
    imap::EmailSummary e;
    e.UID = 7;
    e.From = std::move(from);
    e.Subject = std::move(subject);
    e.Body = std::move(body);
    e.MessageID = "<id@example.org>";
    return e;
}

}  // namespace quillet::test
