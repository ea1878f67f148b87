// A folder's mail as it is now, for sorting mail already there: the
// folders to choose from, the UIDs a UID SEARCH finds (all, or since a
// date) with the folder's UIDVALIDITY, and the messages of given UIDs.
#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "imap/encoding.hpp"
#include "imap/fetcher.hpp"
#include "imap/namespace.hpp"
#include "imap/session.hpp"

namespace quillet::imap {
namespace {

// EXAMINE of the folder; its UIDVALIDITY (0 when the server sent none).
Result<std::uint32_t> examineFor(Session& session, const std::string& mailbox) {
    auto failed = [&](Error cause) { return wrapFail(fmt::format("examine {}", quote(mailbox)), std::move(cause)); };
    auto onServer = serverFolderName(session, mailbox);
    if (!onServer) return failed(onServer.error());
    auto name = encodeMailboxName(*onServer);
    if (!name) return failed(name.error());
    session.selectedForWrite({});  // open read-only from here on
    if (int rc = etpan().mailimap_examine(session.raw(), name->c_str()); rc != MAILIMAP_NO_ERROR) {
        return failed(session.error(rc));
    }
    const mailimap_selection_info* sel = session.raw()->imap_selection_info;
    return sel != nullptr ? sel->sel_uidvalidity : 0u;
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Result<std::vector<std::string>> Client::ListFolders() {
    std::vector<std::string> names;
    auto st = Execute([&](Session& session) -> Status {
        auto listed = listFolders(session);
        if (!listed) return wrapFail("list folders", listed.error());
        names.assign(listed->begin(), listed->end());
        return {};
    });
    if (!st) return fail(st.error());
    std::sort(names.begin(), names.end());
    return names;
}

Result<FolderUIDs> Client::SearchFolder(const std::string& mailbox, std::uint32_t first, std::uint32_t last,
                                        std::optional<SearchDate> since) {
    FolderUIDs out;
    if (first == 0) first = 1;  // UID 0 names no message
    if (since && (since->month < 1 || since->month > 12 || since->day < 1 || since->day > 31 || since->year < 1000 ||
                  since->year > 9999)) {
        return fail("no such date", ErrorKind::Invalid);
    }
    if (first > last) return out;
    auto st = Execute([&](Session& session) -> Status {
        auto validity = examineFor(session, mailbox);
        if (!validity) return fail(validity.error());
        out.uidValidity = *validity;
        // Only ASCII criteria: no CHARSET, which some servers refuse.
        std::string cmd = fmt::format("UID SEARCH UID {}:{}", first, last);
        if (since) cmd += fmt::format(" SINCE {}-{}-{:04}", since->day, kMonths[since->month - 1], since->year);
        if (int rc = session.rawCommand(cmd); rc != MAILIMAP_NO_ERROR) {
            return wrapFail("uid search", session.error(rc));
        }
        out.uids = detail::searchResult(session.raw());
        return {};
    });
    if (!st) return fail(st.error());
    // A server answers "n:m" with the last message even when it lies
    // below n; only the asked-for range counts.
    std::erase_if(out.uids, [&](std::uint32_t u) { return u == 0 || u < first || u > last; });
    std::sort(out.uids.begin(), out.uids.end());
    out.uids.erase(std::unique(out.uids.begin(), out.uids.end()), out.uids.end());
    return out;
}

Result<std::vector<EmailSummary>> Client::FetchUIDs(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                                                    std::uint32_t* uidValidity) {
    std::vector<EmailSummary> result;
    std::vector<std::uint32_t> wanted;
    for (auto u : uids) {
        if (u != 0) wanted.push_back(u);  // UID 0 would go out as "*"
    }
    auto st = Execute([&](Session& session) -> Status {
        result.clear();
        auto validity = examineFor(session, mailbox);
        if (!validity) return fail(validity.error());
        if (uidValidity != nullptr) *uidValidity = *validity;
        if (wanted.empty()) return {};
        auto fetched = fetchMessages(session, wanted);
        if (!fetched) return fail(fetched.error());
        result = std::move(*fetched);
        return {};
    });
    if (!st) return fail(st.error());
    std::sort(result.begin(), result.end(), [](const EmailSummary& a, const EmailSummary& b) { return a.UID < b.UID; });
    return result;
}

}  // namespace quillet::imap
