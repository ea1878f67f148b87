// SearchUIDs counts what waits in a folder. FindByMessageID and
// MoveByMessageID: a message the service filed earlier
// no longer has the INBOX UID it was recorded with, so a later move finds
// it again by its Message-ID header.
#include <fmt/format.h>

#include "common/text.hpp"
#include "imap/encoding.hpp"
#include "imap/fetcher.hpp"
#include "imap/imap.hpp"
#include "imap/session.hpp"

namespace quillet::imap {
namespace {

// The Message-ID as an IMAP quoted string. Only printable ASCII can go on
// the wire quoted; anything else is refused rather than sent as a literal,
// since no Message-ID the service records needs one.
Result<std::string> quotedSearchValue(std::string_view id) {
    std::string out = "\"";
    for (char ch : id) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7e) return fail(fmt::format("message id {} cannot be searched for", quote(id)));
        if (c == '"' || c == '\\') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

// Opens the mailbox read-only for a search.
Status examine(Session& session, const std::string& mailbox) {
    auto wire = encodeMailboxName(mailbox);
    if (!wire) return fail(wire.error());
    session.selectedForWrite({});  // open read-only from here on
    if (int rc = etpan().mailimap_examine(session.raw(), wire->c_str()); rc != MAILIMAP_NO_ERROR) {
        return wrapFail(fmt::format("examine {}", quote(mailbox)), session.error(rc));
    }
    return {};
}

}  // namespace

Result<std::vector<std::uint32_t>> Client::FindByMessageID(const std::string& mailbox, const std::string& messageID) {
    // An empty value would match every message that has the header at all.
    if (messageID.empty()) return fail("message has no Message-ID");
    auto value = quotedSearchValue(messageID);
    if (!value) return fail(value.error());
    std::vector<std::uint32_t> uids;
    auto st = Execute([&](Session& session) -> Status {
        if (auto st = examine(session, mailbox); !st) return st;
        // Sent as written, with the quoting above.
        int rc = session.rawCommand(fmt::format("UID SEARCH HEADER Message-ID {}", *value));
        if (rc != MAILIMAP_NO_ERROR) return wrapFail("uid search", session.error(rc));
        uids = detail::searchResult(session.raw());
        return {};
    });
    if (!st) return fail(st.error());
    return uids;
}

Result<std::vector<std::uint32_t>> Client::SearchUIDs(const std::string& mailbox, std::uint32_t first,
                                                      std::uint32_t last) {
    std::vector<std::uint32_t> uids;
    auto st = Execute([&](Session& session) -> Status {
        if (auto st = examine(session, mailbox); !st) return st;
        auto found = uidSearch(session, first, last);
        if (!found) return wrapFail("uid search", found.error());
        uids = std::move(*found);
        return {};
    });
    if (!st) return fail(st.error());
    return uids;
}

Result<std::size_t> Client::MoveByMessageID(const std::string& mailbox, const std::string& messageID,
                                            const std::string& target) {
    auto uids = FindByMessageID(mailbox, messageID);
    if (!uids) return fail(uids.error());
    if (uids->empty()) return std::size_t{0};
    if (auto st = MoveMessages(mailbox, *uids, target); !st) return fail(st.error());
    return uids->size();
}

}  // namespace quillet::imap
