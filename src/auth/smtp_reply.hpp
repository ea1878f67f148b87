// The SMTP reply reader: one reply ("250-a" ... "250 z") out of the bytes
// a server sends, split anywhere. Internal to quillet_auth (the mailer and
// its tests); a value used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillet::auth::detail {

// A reply longer than this is not an SMTP server talking.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

struct SMTPReply {
    int code = 0;
    std::vector<std::string> lines;  // text after "ddd-" / "ddd "

    // "550 first line second line": the code, then each line's text.
    std::string text() const;
};

class SMTPReplyReader {
public:
    // Takes bytes up to the end of the reply and returns how many it used;
    // what follows the reply is left to the caller. Fails on a line that is
    // not "ddd", "ddd text" or "ddd-text", on a code that changes within
    // the reply, and once the reply passes kMaxReplyBytes (overLimit()).
    Result<std::size_t> put(std::string_view data);

    bool done() const noexcept { return done_; }
    bool overLimit() const noexcept { return overLimit_; }
    // The reply read; complete once done().
    const SMTPReply& reply() const noexcept { return reply_; }

private:
    Status takeLine(std::string line);

    SMTPReply reply_;        // lines so far
    std::string partial_;    // bytes of a line whose end has not come yet
    std::size_t total_ = 0;  // bytes of this reply so far
    bool done_ = false;      // the last line has been read
    bool overLimit_ = false; // failed for length
};

}  // namespace quillet::auth::detail
