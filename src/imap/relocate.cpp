// searchUIDs counts what waits in a folder. findByMessageID and
// moveByMessageID: a message the service filed earlier
// no longer has the INBOX UID it was recorded with, so a later move finds
// it again by its Message-ID header. The server's HEADER search matches
// substrings (an id of ">" matches every message), so it only names
// candidates: each one's Message-ID field is fetched and compared whole,
// and only a message that is the one match is taken.
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "imap/encoding.hpp"
#include "imap/fetcher.hpp"
#include "imap/imap.hpp"
#include "imap/namespace.hpp"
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
        if (c < 0x20 || c > 0x7e) return fail(fmt::format("message id {} cannot be searched for", quote(id)), ErrorKind::Invalid);
        if (c == '"' || c == '\\') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

// Opens the mailbox read-only for a search.
Status examine(Session& session, const std::string& folder) {
    auto onServer = serverFolderName(session, folder);
    if (!onServer) return wrapFail(fmt::format("examine {}", quote(folder)), onServer.error());
    return detail::examineFolder(session, *onServer);
}

// Candidates whose headers one FETCH asks for: keeps each answer small
// when a short id names most of a large folder.
constexpr std::size_t kCandidatesPerFetch = 256;

// The value of the first Message-ID field of a header block: continuation
// lines unfolded (the line break dropped, the blank kept), surrounding
// blanks trimmed. nullopt when the block has no such field.
std::optional<std::string> messageIDField(std::string_view header) {
    std::optional<std::string> value;
    while (!header.empty()) {
        std::size_t nl = header.find('\n');
        std::string_view line = header.substr(0, nl);
        header = nl == std::string_view::npos ? std::string_view() : header.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // end of the header block
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (continuation) {
            if (value) *value += line;
            continue;
        }
        if (value) break;  // the field ended; a later Message-ID does not count
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Obsolete syntax allows blanks before the colon.
        if (equalFoldAscii(trimBlanks(line.substr(0, colon)), "Message-ID")) value.emplace(line.substr(colon + 1));
    }
    if (value) *value = std::string(trimBlanks(*value));
    return value;
}

// The UID and the fetched header block of one FETCH answer; nullopt for
// an answer without a UID (an unsolicited update).
std::optional<std::pair<std::uint32_t, std::string_view>> uidAndHeader(const mailimap_msg_att* att) {
    std::optional<std::uint32_t> uid;
    std::string_view header;
    for (clistiter* it = clist_begin(att->att_list); it != nullptr; it = clist_next(it)) {
        auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || item->att_data.att_static == nullptr) continue;
        auto* st = item->att_data.att_static;
        if (st->att_type == MAILIMAP_MSG_ATT_UID) uid = st->att_data.att_uid;
        if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section != nullptr) {
            auto* sec = st->att_data.att_body_section;
            if (sec->sec_body_part != nullptr) header = std::string_view(sec->sec_body_part, sec->sec_length);
        }
    }
    if (!uid) return std::nullopt;
    return std::pair{*uid, header};
}

// The candidates among uids whose Message-ID field is exactly messageID;
// stops once two are found, since two already mean "several".
Result<std::vector<std::uint32_t>> exactMatchesAmong(Session& session, std::span<const std::uint32_t> uids,
                                                     std::string_view messageID) {
    std::vector<std::uint32_t> matches;
    for (std::size_t at = 0; at < uids.size() && matches.size() < 2; at += kCandidatesPerFetch) {
        auto chunk = uids.subspan(at, std::min(kCandidatesPerFetch, uids.size() - at));
        const std::unordered_set<std::uint32_t> wanted(chunk.begin(), chunk.end());
        // Sent as a plain command, its answers are kept in the session's
        // response info until the next command.
        int rc = session.rawCommand(
            fmt::format("UID FETCH {} (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", uidSetText(chunk)));
        if (rc != MAILIMAP_NO_ERROR) return wrapFail("uid fetch", session.error(rc));
        const mailimap_response_info* info = session.raw()->imap_response_info;
        clist* answers = info != nullptr ? info->rsp_fetch_list : nullptr;
        if (answers == nullptr) continue;
        std::unordered_set<std::uint32_t> seen;  // a UID answered twice is one message
        for (clistiter* it = clist_begin(answers); it != nullptr; it = clist_next(it)) {
            auto answer = uidAndHeader(static_cast<const mailimap_msg_att*>(clist_content(it)));
            // UIDs not asked for are no candidates.
            if (!answer || !wanted.contains(answer->first) || !seen.insert(answer->first).second) continue;
            if (messageIDField(answer->second) == messageID) matches.push_back(answer->first);
        }
    }
    return matches;
}

// Those of uids (in the mailbox open) not flagged \Deleted.
Result<std::vector<std::uint32_t>> unflaggedAmong(Session& session, const std::vector<std::uint32_t>& uids) {
    int rc = session.rawCommand(fmt::format("UID SEARCH UID {} UNDELETED", uidSetText(uids)));
    if (rc != MAILIMAP_NO_ERROR) return wrapFail("uid search", session.error(rc));
    std::vector<std::uint32_t> live = detail::searchResult(session.raw());
    std::erase_if(live, [&](std::uint32_t u) { return std::find(uids.begin(), uids.end(), u) == uids.end(); });
    return live;
}

}  // namespace

namespace detail {

Status examineFolder(Session& session, const std::string& mailbox) {
    auto wire = encodeMailboxName(mailbox);
    if (!wire) return fail(wire.error());
    session.selectedForWrite({});  // open read-only from here on
    if (int rc = etpan().mailimap_examine(session.raw(), wire->c_str()); rc != MAILIMAP_NO_ERROR) {
        return wrapFail(fmt::format("examine {}", quote(mailbox)), session.error(rc));
    }
    return {};
}

Result<std::vector<std::uint32_t>> exactMessageIDMatches(Session& session, std::string_view messageID) {
    auto value = quotedSearchValue(messageID);
    if (!value) return fail(value.error());
    // Sent as written, with the quoting above.
    int rc = session.rawCommand(fmt::format("UID SEARCH HEADER Message-ID {}", *value));
    if (rc != MAILIMAP_NO_ERROR) return wrapFail("uid search", session.error(rc));
    std::vector<std::uint32_t> candidates = searchResult(session.raw());
    // UID 0 names no message (libetpan would send it as "*").
    std::erase(candidates, 0u);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return exactMatchesAmong(session, candidates, messageID);
}

}  // namespace detail

Result<MessageLookup> Client::findByMessageID(const std::string& mailbox, const std::string& recordedID) {
    // Compared as the field is, trimmed: an envelope keeps the blanks
    // around a folded id, and so do the records made from it.
    const std::string messageID(trimBlanks(recordedID));
    // An empty value would match every message that has the header at all.
    if (messageID.empty()) return fail("message has no Message-ID");
    MessageLookup lookup;
    auto st = Execute([&](Session& session) -> Status {
        lookup = {};  // a failed first run never contributes
        if (auto st = examine(session, mailbox); !st) return st;
        auto matches = detail::exactMessageIDMatches(session, messageID);
        if (!matches) return fail(matches.error());
        if (matches->size() > 1) {
            // A move on a server without MOVE and UIDPLUS can leave its copy
            // flagged \Deleted (beside the user's own \Deleted mail): once the
            // message is back in that folder, the one not flagged is it.
            auto live = unflaggedAmong(session, *matches);
            if (!live) return fail(live.error());
            if (live->size() == 1) *matches = std::move(*live);
        }
        if (matches->size() == 1) lookup = {MessageLookup::Found::One, matches->front()};
        if (matches->size() > 1) lookup.found = MessageLookup::Found::Several;
        return {};
    });
    if (!st) return fail(st.error());
    return lookup;
}

Result<std::vector<std::uint32_t>> Client::searchUIDs(const std::string& mailbox, std::uint32_t first,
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

Result<MessageLookup> Client::moveByMessageID(const std::string& mailbox, const std::string& messageID,
                                              const std::string& target) {
    auto lookup = findByMessageID(mailbox, messageID);
    if (!lookup) return fail(lookup.error());
    if (lookup->found != MessageLookup::Found::One) return *lookup;
    if (auto st = MoveMessages(mailbox, {lookup->UID}, target); !st) return fail(st.error());
    return *lookup;
}

}  // namespace quillet::imap
