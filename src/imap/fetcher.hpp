// Steps of the mailbox operations, shared by fetcher.cpp and mover.cpp.
// Internal to quillet_imap; each runs on the session Execute hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <libetpan/libetpan.h>

#include "common/error.hpp"
#include "imap/email_summary.hpp"
#include "imap/session.hpp"

namespace quillet::imap {

// Bytes of the raw message an EmailSummary keeps.
inline constexpr std::size_t kBodyLimit = 4000;

// One message as the FETCH delivered it; pointers are libetpan's and live
// until the response is freed.
struct FetchedMessage {
    std::uint32_t uid = 0;
    const mailimap_envelope* envelope = nullptr;
    const mailimap_date_time* internalDate = nullptr;
    std::string_view body;  // first kBodyLimit bytes of the first body section with content
};

Time internalDate(const mailimap_date_time& d);
EmailSummary buildEmailSummary(const FetchedMessage& m);
// ENVELOPE, INTERNALDATE, FLAGS, BODY.PEEK[], in this order.
detail::FetchTypePtr fetchItems();

// UID SEARCH CHARSET UTF-8 UID start:max, once more with US-ASCII after a
// BADCHARSET answer. UIDs in the server's order.
Result<std::vector<std::uint32_t>> uidSearch(Session& session, std::uint32_t startUID, std::uint32_t maxUID);
// One UID FETCH of the given UIDs; responses for other UIDs are ignored.
Result<std::vector<EmailSummary>> fetchMessages(Session& session, const std::vector<std::uint32_t>& uids);

// INBOX in any mix of case.
bool isInbox(std::string_view name);
// LIST "" "*": the names in UTF-8, INBOX in any case as "INBOX".
Result<std::unordered_set<std::string>> listFolders(Session& session);
// LSUB "" "*": the subscribed names, in the same form.
Result<std::unordered_set<std::string>> listSubscribed(Session& session);
// CREATE with the name in modified UTF-7.
Status createFolder(Session& session, const std::string& name);
// SUBSCRIBE with the name in modified UTF-7.
Status subscribeFolder(Session& session, const std::string& name);

}  // namespace quillet::imap
