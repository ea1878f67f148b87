/*
 * Assembles one SMTP reply from bytes that arrive in arbitrary pieces. put cuts the input at
 * newlines, keeps an unfinished line in partial_ for the next call and hands each whole line to
 * takeLine, which checks it and sets done_ at the last one. Nothing here resets that state, so the
 * next reply needs a fresh reader.
 */
#include "auth/smtp_reply.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace quillet::auth::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string SMTPReply::text() const {
    std::string s = fmt::format("{:03d}", code);
    for (const auto& l : lines) s += " " + l;
    // The server's words go into errors and the log: a few KB of them.
    return cutText(s);
}

Result<std::size_t> SMTPReplyReader::put(std::string_view data) {
    std::size_t used = 0;
    while (!done_ && used < data.size()) {
        std::size_t nl = data.find('\n', used);
        std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        total_ += end - used;
        // Tested before the append, so partial_ stays bounded even when no newline ever comes.
        if (total_ > kMaxReplyBytes) {
            overLimit_ = true;
            return fail(fmt::format("SMTP reply longer than {} bytes", kMaxReplyBytes));
        }
        partial_.append(data.substr(used, end - used));
        used = end;
        if (nl == std::string_view::npos) break;
        if (auto st = takeLine(std::move(partial_)); !st) return fail(std::move(st.error()));
        partial_.clear();
    }
    return used;
}

Status SMTPReplyReader::takeLine(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() < 3 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return fail("malformed SMTP reply " + quote(cutText(line)));
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // Code 0 means no line has been taken yet; after "250-a", a line "251 b" is refused.
    if (reply_.code != 0 && code != reply_.code) return fail("malformed SMTP reply " + quote(cutText(line)));
    reply_.code = code;
    reply_.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    // A bare "250" ends the reply just as "250 ok" does.
    if (line.size() <= 3 || line[3] == ' ') done_ = true;
    return {};
}

}  // namespace quillet::auth::detail
