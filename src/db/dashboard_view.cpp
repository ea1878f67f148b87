// The reads of a signed-in request (its user, the dashboard's figures),
// kept in memory on SQLite (read_cache.hpp), and how a new record moves its
// message in the kept counts.
#include <algorithm>

#include <fmt/format.h>

#include "common/address.hpp"
#include "db/backend.hpp"
#include "db/columns.hpp"
#include "db/database.hpp"
#include "db/read_cache.hpp"
#include "db/writes.hpp"

namespace quillet::db {

RecordState stateOfRecord(const ProcessedEmail& e) { return {e.ClassifiedFolder, stateOf(e)}; }

void countRecord(MessageCounts& counts, const std::optional<RecordState>& before, const RecordState& after) {
    auto add = [&counts](const RecordState& r, std::int64_t n) {
        switch (r.state) {
        case MessageState::Failed: counts.failed += n; return;
        case MessageState::Test: counts.testMode += n; return;
        case MessageState::Gone: counts.gone += n; return;
        case MessageState::Moved: break;
        }
        counts.moved += n;
        auto& list = counts.movedByFolder;
        auto it = std::find_if(list.begin(), list.end(), [&](const FolderCount& c) { return c.Folder == r.folder; });
        if (it == list.end()) {
            // In folder order, as the query sorts them.
            auto at = std::find_if(list.begin(), list.end(), [&](const FolderCount& c) { return c.Folder > r.folder; });
            list.insert(at, {r.folder, n});
        } else if ((it->Count += n) == 0) {
            list.erase(it);
        }
    };
    if (before) add(*before, -1);
    add(after, +1);
}

namespace {

std::optional<MessageState> parseStateName(const std::string& s) {
    if (s == "filed") return MessageState::Moved;
    if (s == "test") return MessageState::Test;
    if (s == "failed") return MessageState::Failed;
    if (s == "gone") return MessageState::Gone;
    return std::nullopt;
}

}  // namespace

WriteFn latestStateWrite(const ProcessedEmail& email, std::optional<RecordState>& before) {
    return [&email, &before](Session& s) -> Status {
        before.reset();  // a write may run again before it commits
        auto r = s.run({"SELECT `folder`, `state` FROM `message_states` WHERE `user_id` = ? AND `message_key` = ?",
                        {idArg(email.UserID), SqlArg::of(messageKey(email))}, Mode::Rows,
                        [&before](const Row& row) -> Status {
                            if (auto st = parseStateName(textCol(row, 1))) before = RecordState{textCol(row, 0), *st};
                            return {};
                        }});
        if (!r) return fail(r.error());
        return {};
    };
}

WriteFn insertProcessedEmailWrite(ProcessedEmail& email, std::optional<RecordState>* before) {
    WriteFn insert = insertProcessedEmailWrite(email);
    if (before == nullptr) return insert;
    return [lookup = latestStateWrite(email, *before), insert = std::move(insert)](Session& s) -> Status {
        if (auto st = lookup(s); !st) return st;
        return insert(s);
    };
}

// What a committed record does to the kept view of its user.
void applyRecord(ViewWrite& w, const ProcessedEmail& email, const std::optional<RecordState>& before) {
    const RecordState after = stateOfRecord(email);
    // The message filed last may be this one, filed no more: which one is
    // last now only a read can tell, so the kept view goes.
    if (before && before->state == MessageState::Moved && after.state != MessageState::Moved) return;
    // The time as a read gives it back: the stored text, parsed.
    const std::string stored = timeArg(email.ProcessedAt).text;
    auto at = parseDbTime(stored);
    if (after.state == MessageState::Moved && !at) return;
    std::optional<FiledMessage> filed;
    if (after.state == MessageState::Moved) filed = FiledMessage{*at, email.Subject, email.ClassifiedFolder};
    w.apply([before, after, stored, filed](DashboardView& v) {
        if (v.counts) countRecord(*v.counts, before, after);
        // The newest by the stored text, as ORDER BY `updated_at` DESC sorts
        // it; of two at one time the later record.
        if (filed && (!v.lastFiled || stored >= timeArg(v.lastFiled->At).text)) v.lastFiled = filed;
    });
}

Result<UserKey> Database::readUserKey(const std::string& email) {
    UserKey k;
    std::vector<SqlArg> args;
    const std::string where = userRow(email, args);
    auto r = backend_->read({"SELECT `id`, `session_generation`, `session_key`, `created_at` FROM `users` WHERE " + where +
                                 " ORDER BY `id` LIMIT 1",
                             std::move(args), Mode::SingleRow, [&](const Row& row) -> Status {
                                 k.ID = static_cast<std::uint64_t>(intCol(row, 0));
                                 k.SessionGeneration = intCol(row, 1);
                                 k.SessionKey = textCol(row, 2);
                                 auto created = optTimeCol(row, 3);
                                 if (!created) return fail(created.error());
                                 k.CreatedAt = *created ? (*created)->unixSeconds() : 0;
                                 return {};
                             }});
    if (!r) return wrapFail("user not found", r.error());
    return k;
}

Result<UserKey> Database::getUserKey(const std::string& email) {
    if (!cache_ || cache_->closed) return readUserKey(email);
    std::optional<Error> failed;
    UserKey k = cache_->users.get(canonicalEmail(email), [&]() -> std::pair<UserKey, bool> {
        auto r = readUserKey(email);
        if (!r) {
            // Not kept: a user that does not exist yet may sign up any time.
            failed = std::move(r.error());
            return {UserKey{}, false};
        }
        return {*r, true};
    });
    if (failed) return std::unexpected(std::move(*failed));
    return k;
}

std::pair<DashboardView, bool> Database::readDashboardView(std::uint64_t userID) {
    DashboardView v;
    bool whole = true;
    if (auto counts = getMessageCounts(userID)) {
        v.counts = std::move(*counts);
    } else {
        whole = false;
    }
    if (auto last = getLastFiled(userID)) {
        v.lastFiled = std::move(*last);
    } else {
        whole = false;
    }
    if (auto health = getMailboxHealth(userID)) {
        v.health = std::move(*health);
    } else if (!health.error().is(ErrorKind::NotFound)) {
        whole = false;
    }
    if (auto settings = GetMailboxSettings(userID)) {
        v.settings = SettingsState::Readable;
        v.testMode = settings->TestMode;
        v.imapHost = settings->IMAPHost;
        v.imapPort = settings->IMAPPort;
    } else if (settings.error().is(ErrorKind::PasswordUnreadable)) {
        v.settings = SettingsState::Undecryptable;
    } else if (settings.error().is(ErrorKind::NotFound)) {
        v.settings = SettingsState::Missing;
    } else {
        v.settings = SettingsState::Unreadable;
        whole = false;
    }
    return {std::move(v), whole};
}

std::optional<UserKey> Database::keptUserKey(const std::string& email) {
    if (!cache_ || cache_->closed) return std::nullopt;
    return cache_->users.peek(canonicalEmail(email));
}

bool Database::dashboardViewKept(std::uint64_t userID) {
    return cache_ && !cache_->closed && cache_->views.kept(userID);
}

DashboardView Database::getDashboardView(std::uint64_t userID) {
    if (!cache_ || cache_->closed) return readDashboardView(userID).first;
    return cache_->views.get(userID, [&] { return readDashboardView(userID); });
}

}  // namespace quillet::db
