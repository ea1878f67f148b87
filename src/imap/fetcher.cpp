// FetchBatch (EXAMINE, UID SEARCH, one UID FETCH) and EnsureFolders.
#include "imap/fetcher.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "imap/encoding.hpp"
#include "imap/namespace.hpp"
#include "imap/session.hpp"

namespace quillet::imap {

namespace {

const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

Time internalDate(const mailimap_date_time& d) {
    // dt_zone is the zone as written, +hhmm read as a number (-0500 -> -500).
    int zone = std::abs(d.dt_zone);
    int offset = (zone / 100 * 3600 + zone % 100 * 60) * (d.dt_zone < 0 ? -1 : 1);
    // A date the server cannot have meant reads as the zero time.
    return fromCivil(d.dt_year, d.dt_month, d.dt_day, d.dt_hour, d.dt_min, d.dt_sec, offset).value_or(Time{});
}

EmailSummary buildEmailSummary(const FetchedMessage& m) {
    EmailSummary s;
    s.UID = m.uid;
    if (m.internalDate != nullptr) s.Date = internalDate(*m.internalDate);
    if (m.envelope != nullptr) {
        s.Subject = decodeEncodedWords(orEmpty(m.envelope->env_subject));
        s.MessageID = orEmpty(m.envelope->env_message_id);
        if (m.envelope->env_from != nullptr && m.envelope->env_from->frm_list != nullptr) {
            clistiter* first = clist_begin(m.envelope->env_from->frm_list);
            if (first != nullptr) {
                auto* a = static_cast<mailimap_address*>(clist_content(first));
                s.From = decodeEncodedWords(orEmpty(a->ad_mailbox_name)) + "@" +
                         decodeEncodedWords(orEmpty(a->ad_host_name));
                s.FromName = displayName(orEmpty(a->ad_personal_name));
            }
        }
    }
    s.Body.assign(m.body.substr(0, kBodyLimit));
    return s;
}

detail::FetchTypePtr fetchItems() {
    detail::FetchTypePtr type(etpan().mailimap_fetch_type_new_fetch_att_list_empty());
    if (!type) return type;
    mailimap_fetch_att* atts[] = {
        etpan().mailimap_fetch_att_new_envelope(),
        etpan().mailimap_fetch_att_new_internaldate(),
        etpan().mailimap_fetch_att_new_flags(),
        nullptr,
    };
    if (mailimap_section* whole = etpan().mailimap_section_new(nullptr)) {
        atts[3] = etpan().mailimap_fetch_att_new_body_peek_section(whole);
        if (atts[3] == nullptr) etpan().mailimap_section_free(whole);
    }
    bool ok = true;
    for (auto* att : atts) {
        if (ok && att != nullptr && etpan().mailimap_fetch_type_new_fetch_att_list_add(type.get(), att) == MAILIMAP_NO_ERROR) {
            continue;
        }
        ok = false;
        if (att != nullptr) etpan().mailimap_fetch_att_free(att);
    }
    if (!ok) type.reset();
    return type;
}

namespace {

// One run of the FETCH. libetpan streams each body literal through onBody,
// so only the first kBodyLimit bytes of any message are ever kept; the
// section being filled tells the messages apart.
struct FetchRun {
    Session* session = nullptr;
    std::unordered_set<std::uint32_t> wanted;
    std::unordered_map<const void*, std::string> bodies;  // start of each streamed section
    std::vector<EmailSummary> summaries;
    std::size_t seen = 0;  // FETCH responses handed over, wanted or not
    bool failed = false;   // a handler could not finish; the transfer was ended

    // Called from libetpan: nothing may unwind through its C frames, so a
    // failure ends the transfer and the FETCH fails.
    static bool onBody(int type, mailimap_msg_att_body_section* section, const char* bytes, std::size_t len,
                       void* ctx) noexcept {
        auto* run = static_cast<FetchRun*>(ctx);
        if (type != MAILIMAP_MSG_ATT_BODY_SECTION || run->failed) return !run->failed;
        try {
            std::string& body = run->bodies[section];
            if (body.size() < kBodyLimit) body.append(bytes, std::min(len, kBodyLimit - body.size()));
            return true;
        } catch (...) {
            run->stop();
            return false;
        }
    }

    static void onMessage(mailimap_msg_att* att, void* ctx) noexcept {
        auto* run = static_cast<FetchRun*>(ctx);
        if (run->failed) return;
        try {
            run->take(att);
        } catch (...) {
            run->stop();
        }
    }

    void stop() {
        failed = true;
        if (session != nullptr) session->abort();
    }

    void take(mailimap_msg_att* att) {
        ++seen;
        FetchedMessage m;
        bool hasUid = false;
        bool bodyTaken = false;
        std::vector<const void*> sections;
        for (clistiter* it = clist_begin(att->att_list); it != nullptr; it = clist_next(it)) {
            auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || item->att_data.att_static == nullptr) continue;
            auto* st = item->att_data.att_static;
            switch (st->att_type) {
            case MAILIMAP_MSG_ATT_UID:
                m.uid = st->att_data.att_uid;
                hasUid = true;
                break;
            case MAILIMAP_MSG_ATT_ENVELOPE:
                m.envelope = st->att_data.att_env;
                break;
            case MAILIMAP_MSG_ATT_INTERNALDATE:
                m.internalDate = st->att_data.att_internal_date;
                break;
            case MAILIMAP_MSG_ATT_BODY_SECTION:
                sections.push_back(st->att_data.att_body_section);
                // The first section with content counts. A literal went
                // through onBody; a quoted string arrives here whole.
                if (!bodyTaken) {
                    auto* sec = st->att_data.att_body_section;
                    auto streamed = bodies.find(sec);
                    if (streamed != bodies.end() && !streamed->second.empty()) {
                        m.body = streamed->second;
                        bodyTaken = true;
                    } else if (sec != nullptr && sec->sec_body_part != nullptr && sec->sec_length > 0) {
                        m.body = std::string_view(sec->sec_body_part, std::min(sec->sec_length, kBodyLimit));
                        bodyTaken = true;
                    }
                }
                break;
            default:
                break;
            }
        }
        // Unsolicited updates (no UID), UIDs not asked for, and responses
        // without an envelope (a flag change naming a wanted UID) are not
        // messages of this batch.
        if (hasUid && m.envelope != nullptr && wanted.contains(m.uid)) {
            summaries.push_back(buildEmailSummary(m));
        }
        for (auto* sec : sections) bodies.erase(sec);
    }
};

// Handlers stay installed only for the one FETCH they belong to.
class HandlerScope {
public:
    HandlerScope(Session& session, FetchRun* run) : s_(session.raw()), conn_(session.connection()) {
        etpan().mailimap_set_msg_body_handler(s_, &FetchRun::onBody, run);
        etpan().mailimap_set_msg_att_handler(s_, &FetchRun::onMessage, run);
        // Bodies keep only their start, so they need not fit the bound of
        // one answer.
        if (conn_ != nullptr) conn_->streamBodies(true);
    }
    ~HandlerScope() {
        etpan().mailimap_set_msg_body_handler(s_, nullptr, nullptr);
        etpan().mailimap_set_msg_att_handler(s_, nullptr, nullptr);
        if (conn_ != nullptr && detail::Connection::of(s_->imap_stream) == conn_) conn_->streamBodies(false);
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

private:
    mailimap* s_;
    detail::Connection* conn_;
};

}  // namespace

Result<std::vector<std::uint32_t>> uidSearch(Session& session, std::uint32_t startUID, std::uint32_t maxUID) {
    // libetpan's own search drops CHARSET for ASCII criteria, so the command
    // is written out as it must go on the wire.
    auto search = [&](const char* charset) {
        std::string cmd = fmt::format("UID SEARCH CHARSET {} UID {}:{}", charset, startUID, maxUID);
        return session.rawCommand(cmd);
    };
    int rc = search("UTF-8");
    if (rc != MAILIMAP_NO_ERROR && !session.dead()) {
        mailimap_response_info* info = session.raw()->imap_response_info;
        bool badCharset = session.lastResponseCode() == "BADCHARSET" || (info != nullptr && info->rsp_badcharset != nullptr);
        if (badCharset) rc = search("US-ASCII");
    }
    if (rc != MAILIMAP_NO_ERROR) return fail(session.error(rc));
    return detail::searchResult(session.raw());
}

Result<std::vector<EmailSummary>> fetchMessages(Session& session, const std::vector<std::uint32_t>& uids) {
    detail::SetPtr set = detail::makeUidSet(uids);
    detail::FetchTypePtr items = fetchItems();
    if (!set || !items) return fail("out of memory");

    FetchRun run;
    run.session = &session;
    run.wanted.insert(uids.begin(), uids.end());
    clist* raw = nullptr;
    int rc;
    {
        HandlerScope scope(session, &run);
        rc = etpan().mailimap_uid_fetch(session.raw(), set.get(), items.get(), &raw);
    }
    // A refused FETCH: libetpan has freed the list already and left the
    // pointer behind, so it is only taken over on success.
    if (run.failed) {
        if (rc == MAILIMAP_NO_ERROR) detail::FetchListPtr drop(raw);
        return fail("fetch: out of memory while reading the answer");
    }
    if (rc != MAILIMAP_NO_ERROR) return fail(session.error(rc));
    detail::FetchListPtr list(raw);
    // libetpan calls a refused FETCH a success once it delivered a message;
    // the tagged answer decides, so no partial batch is returned.
    if (const auto& status = session.lastTaggedStatus(); status == "NO" || status == "BAD") {
        return fail(session.error(MAILIMAP_ERROR_UID_FETCH));
    }
    if (run.seen == 0 && list) {
        // A libetpan that keeps the responses instead of handing them over.
        for (clistiter* it = clist_begin(list.get()); it != nullptr; it = clist_next(it)) {
            run.take(static_cast<mailimap_msg_att*>(clist_content(it)));
        }
    }
    return std::move(run.summaries);
}

Result<std::vector<EmailSummary>> Client::FetchBatch(const std::string& mailbox, std::uint32_t startUID,
                                                     std::uint32_t maxUID, std::int64_t batchSize,
                                                     std::uint32_t* uidValidity) {
    std::vector<EmailSummary> result;
    auto status = Execute([&](Session& session) -> Status {
        result.clear();  // a failed first run never contributes
        auto selectFailed = [&](Error cause) { return wrapFail(fmt::format("select {}", quote(mailbox)), std::move(cause)); };
        auto onServer = serverFolderName(session, mailbox);
        if (!onServer) return selectFailed(onServer.error());
        auto name = encodeMailboxName(*onServer);
        if (!name) return selectFailed(name.error());
        session.selectedForWrite({});  // open read-only from here on
        if (int rc = etpan().mailimap_examine(session.raw(), name->c_str()); rc != MAILIMAP_NO_ERROR) {
            return selectFailed(session.error(rc));
        }
        if (uidValidity != nullptr) {
            const mailimap_selection_info* sel = session.raw()->imap_selection_info;
            *uidValidity = sel != nullptr ? sel->sel_uidvalidity : 0;
        }

        auto uids = uidSearch(session, startUID, maxUID);
        if (!uids) return wrapFail("uid search", uids.error());
        // Only the asked-for range: a UID below it was processed already (and
        // UID 0 names no message; libetpan would send it as "*").
        std::erase_if(*uids, [&](std::uint32_t u) { return u == 0 || u < startUID || u > maxUID; });
        if (uids->empty()) {
            // Nothing left up to the end: an idle session taking over from
            // here tells mail that came since by a larger UIDNEXT.
            const mailimap_selection_info* sel = session.raw()->imap_selection_info;
            if (maxUID == UINT32_MAX && isInbox(mailbox) && sel != nullptr) session.inboxDoneBelow(sel->sel_uidnext);
            return {};
        }
        if (batchSize < 1) batchSize = 1;
        if (static_cast<std::uint64_t>(uids->size()) > static_cast<std::uint64_t>(batchSize)) {
            uids->resize(static_cast<std::size_t>(batchSize));
        }

        auto fetched = fetchMessages(session, *uids);
        if (!fetched) return fail(fetched.error());
        result = std::move(*fetched);
        return {};
    });
    if (!status) return std::unexpected(status.error());
    return result;
}

// ---------------------------------------------------------------------------
// Folders

namespace {

// Names as the server lists them: UTF-8, INBOX in any case as "INBOX".
std::unordered_set<std::string> folderNames(clist* list) {
    std::unordered_set<std::string> names;
    if (list == nullptr) return names;
    for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
        auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
        if (mb->mb_name == nullptr) continue;
        std::string name = decodeMailboxName(mb->mb_name).value_or(mb->mb_name);
        if (isInbox(name)) name = "INBOX";
        names.insert(std::move(name));
    }
    return names;
}

}  // namespace

bool isInbox(std::string_view name) {
    return equalFoldAscii(name, "INBOX");
}

Result<std::unordered_set<std::string>> listFolders(Session& session) {
    clist* raw = nullptr;
    int rc = etpan().mailimap_list(session.raw(), "", "*", &raw);
    detail::MailboxListPtr list(raw);
    if (rc != MAILIMAP_NO_ERROR) return fail(session.error(rc));
    return folderNames(list.get());
}

Result<std::unordered_set<std::string>> listSubscribed(Session& session) {
    clist* raw = nullptr;
    int rc = etpan().mailimap_lsub(session.raw(), "", "*", &raw);
    detail::MailboxListPtr list(raw);
    if (rc != MAILIMAP_NO_ERROR) return fail(session.error(rc));
    return folderNames(list.get());
}

Status createFolder(Session& session, const std::string& name) {
    auto wire = encodeMailboxName(name);
    if (!wire) return fail(wire.error());
    if (int rc = etpan().mailimap_create(session.raw(), wire->c_str()); rc != MAILIMAP_NO_ERROR) {
        // Another session of the user made it after our LIST: it is there,
        // as wanted.
        if (rc == MAILIMAP_ERROR_CREATE && session.lastResponseCode() == "ALREADYEXISTS") return {};
        return fail(session.error(rc));
    }
    return {};
}

Status subscribeFolder(Session& session, const std::string& name) {
    auto wire = encodeMailboxName(name);
    if (!wire) return fail(wire.error());
    if (int rc = etpan().mailimap_subscribe(session.raw(), wire->c_str()); rc != MAILIMAP_NO_ERROR) {
        return fail(session.error(rc));
    }
    return {};
}

Result<std::vector<RefusedFolder>> Client::EnsureFolders(const std::vector<std::string>& folders,
                                                         std::vector<Error>* notes) {
    std::vector<RefusedFolder> refused;
    auto note = [&](Error e) {
        if (notes != nullptr) notes->push_back(std::move(e));
    };
    auto status = Execute([&](Session& session) -> Status {
        refused.clear();  // a second run (on a new session) reports afresh
        if (notes != nullptr) notes->clear();
        // The names as this server spells them (under its personal prefix).
        std::vector<std::string> names;
        for (const auto& f : folders) {
            auto name = serverFolderName(session, f);
            if (!name) return wrapFail("failed to read the namespace", name.error());
            names.push_back(std::move(*name));
        }
        auto existing = listFolders(session);
        if (!existing) return wrapFail("failed to list mailboxes", existing.error());
        // Each folder on its own: one the server refuses leaves the others
        // to be created, and its messages fail with the server's words.
        std::unordered_set<std::string> known = std::move(*existing);
        std::unordered_set<std::string> refusedNames;
        for (const auto& name : names) {
            if (known.contains(name) || refusedNames.contains(name)) continue;  // a name given twice: once
            if (auto ok = createFolder(session, name); !ok) {
                Error e = Error::wrap(fmt::format("failed to create folder {}", quote(name)), ok.error());
                // A broken connection is no refusal: the whole run is made again.
                if (session.dead()) return fail(std::move(e));
                session.refuseFolder(name, ok.error());
                refusedNames.insert(name);
                refused.push_back({name, e});
                note(std::move(e));
                continue;
            }
            session.acceptFolder(name);
            known.insert(name);
        }
        // The run's moves need not list these again.
        session.knownFolders(std::move(known));

        // Subscriptions are a courtesy to mail clients: their failures are
        // reported, never a reason to stop. A broken connection still is.
        auto subscribed = listSubscribed(session);
        if (!subscribed) {
            if (session.dead()) return wrapFail("failed to list subscribed folders", subscribed.error());
            note(Error::wrap("failed to list subscribed folders", subscribed.error()));
            return {};
        }
        for (const auto& name : names) {
            // INBOX is always shown; the set keeps a name given twice from
            // being subscribed twice.
            if (isInbox(name) || refusedNames.contains(name) || !subscribed->insert(name).second) continue;
            if (auto ok = subscribeFolder(session, name); !ok) {
                if (session.dead()) return wrapFail(fmt::format("failed to subscribe folder {}", quote(name)), ok.error());
                note(Error::wrap(fmt::format("failed to subscribe folder {}", quote(name)), ok.error()));
            }
        }
        session.knownSubscribed(std::move(*subscribed));
        return {};
    });
    if (!status) return fail(status.error());
    return refused;
}

}  // namespace quillet::imap
