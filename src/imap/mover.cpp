// MoveMessages: SELECT, ensureFolder, then UID MOVE or its replacement. The
// SELECT and the LIST are left out where the session knows their answer
// already (the source open read-write, the target listed or created), so
// a run's move of one message after another is one command each.
//
// A move is made so that it can be run again: once a move command may have
// reached the server, a second run (after the connection broke, with the
// answer lost) first looks where each message is and does only what is
// missing. The server's answers also tell whether a move found its
// messages at all: UID MOVE and UID EXPUNGE report each removed message,
// so an OK that moved nothing is not taken for a move.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "imap/encoding.hpp"
#include "imap/fetcher.hpp"
#include "imap/imap.hpp"
#include "imap/namespace.hpp"
#include "imap/session.hpp"

namespace quillet::imap {

namespace {

Status check(Session& session, int rc) {
    if (rc != MAILIMAP_NO_ERROR) return fail(session.error(rc));
    return {};
}

// CREATE of a missing target is followed by its SUBSCRIBE (its failure
// does not stop the move), so every folder mail is filed into shows in
// mail clients; so is an existing one the session's LSUB did not show (a
// rule's folder outside the configured ones, say), once.
Status ensureFolder(Session& session, const std::string& name, bool* fromMemory = nullptr) {
    if (fromMemory != nullptr) *fromMemory = false;
    if (const Error* refused = session.refusedFolder(name)) return wrapFail(fmt::format("create {}", quote(name)), *refused);
    auto subscribe = [&]() -> Status {
        session.addSubscribed(name);
        if (auto ok = subscribeFolder(session, name); !ok && session.dead()) return ok;
        return {};
    };
    auto unsubscribed = [&] {
        const auto* subscribed = session.knownSubscribed();
        return subscribed != nullptr && !subscribed->contains(name) && !isInbox(name);
    };
    if (const auto* known = session.knownFolders(); known != nullptr && known->contains(name)) {
        if (fromMemory != nullptr) *fromMemory = true;
        return unsubscribed() ? subscribe() : Status{};
    }
    auto existing = listFolders(session);
    if (!existing) return wrapFail("list", existing.error());
    const bool missing = !existing->contains(name);
    session.knownFolders(std::move(*existing));
    if (missing) {
        if (auto ok = createFolder(session, name); !ok) return wrapFail(fmt::format("create {}", quote(name)), ok.error());
        session.addKnownFolder(name);
        return subscribe();
    }
    return unsubscribed() ? subscribe() : Status{};
}

// ---------------------------------------------------------------------------
// Looking a message up. Kept small and local: the UID in the selected
// mailbox, and the exact Message-ID through the envelope.

// How many messages the last answer reported expunged.
std::size_t expungedCount(Session& session) {
    const mailimap_response_info* info = session.raw()->imap_response_info;
    return info != nullptr && info->rsp_expunged != nullptr ? static_cast<std::size_t>(clist_count(info->rsp_expunged)) : 0;
}

Result<std::vector<std::uint32_t>> searchSelected(Session& session, std::string_view criteria) {
    int rc = session.rawCommand(fmt::format("UID SEARCH {}", criteria));
    if (rc != MAILIMAP_NO_ERROR) return wrapFail("uid search", session.error(rc));
    return detail::searchResult(session.raw());
}

// The Message-ID of each of the UIDs of the selected mailbox, as its
// envelope gives it (the form EmailSummary keeps); UIDs not there are left
// out.
Result<std::map<std::uint32_t, std::string>> envelopeIDs(Session& session, const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::string> ids;
    if (uids.empty()) return ids;
    int rc = session.rawCommand(fmt::format("UID FETCH {} (UID ENVELOPE)", uidSetText(uids)));
    if (rc != MAILIMAP_NO_ERROR) return wrapFail("uid fetch", session.error(rc));
    const mailimap_response_info* info = session.raw()->imap_response_info;
    if (info == nullptr || info->rsp_fetch_list == nullptr) return ids;
    for (clistiter* it = clist_begin(info->rsp_fetch_list); it != nullptr; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        std::uint32_t uid = 0;
        const char* id = nullptr;
        bool hasEnvelope = false;
        for (clistiter* a = clist_begin(att->att_list); a != nullptr; a = clist_next(a)) {
            auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || item->att_data.att_static == nullptr) continue;
            auto* st = item->att_data.att_static;
            if (st->att_type == MAILIMAP_MSG_ATT_UID) uid = st->att_data.att_uid;
            if (st->att_type == MAILIMAP_MSG_ATT_ENVELOPE && st->att_data.att_env != nullptr) {
                hasEnvelope = true;
                id = st->att_data.att_env->env_message_id;
            }
        }
        if (uid != 0 && hasEnvelope && std::binary_search(uids.begin(), uids.end(), uid)) {
            ids[uid] = id != nullptr ? id : "";
        }
    }
    return ids;
}

// Whether the selected mailbox holds a message with exactly this
// Message-ID; false for an id that cannot be searched for.
Result<bool> holdsMessageID(Session& session, const std::string& id) {
    const std::string_view trimmed = trimBlanks(id);
    if (trimmed.empty()) return false;
    auto matches = detail::exactMessageIDMatches(session, trimmed);
    if (!matches) return matches.error().kind() == ErrorKind::Invalid ? Result<bool>(false) : fail(matches.error());
    return !matches->empty();
}

Status selectForWrite(Session& session, const std::string& mailbox) {
    if (session.selectedForWrite() == mailbox) return {};
    auto wire = encodeMailboxName(mailbox);
    if (!wire) return fail(wire.error());
    session.selectedForWrite({});  // a refused SELECT leaves nothing open
    if (int rc = etpan().mailimap_select(session.raw(), wire->c_str()); rc != MAILIMAP_NO_ERROR) {
        return fail(session.error(rc));
    }
    session.selectedForWrite(mailbox);
    return {};
}

// ---------------------------------------------------------------------------
// The move commands

Status knowCapabilities(Session& session) {
    if (session.capabilitiesKnown()) return {};
    // Sent as a plain command: libetpan's CAPABILITY call cannot cope with
    // an answer that lists nothing.
    return check(session, session.rawCommand("CAPABILITY"));
}

Status flagDeleted(Session& session, mailimap_set* set) {
    detail::FlagListPtr flags(etpan().mailimap_flag_list_new_empty());
    if (!flags) return fail("out of memory");
    mailimap_flag* deleted = etpan().mailimap_flag_new_deleted();
    if (deleted == nullptr || etpan().mailimap_flag_list_add(flags.get(), deleted) != MAILIMAP_NO_ERROR) {
        if (deleted != nullptr) etpan().mailimap_flag_free(deleted);
        return fail("out of memory");
    }
    detail::StoreAttPtr store(etpan().mailimap_store_att_flags_new_add_flags_silent(flags.get()));
    if (!store) return fail("out of memory");
    flags.release();  // owned by store now
    return check(session, etpan().mailimap_uid_store(session.raw(), set, store.get()));
}

// Removes the UIDs, flagged \Deleted already, from the selected mailbox.
// With UIDPLUS only they are expunged. Without it a plain EXPUNGE would
// also purge what the user flagged \Deleted, so it is sent only while no
// other message is flagged; otherwise the moved copies stay flagged, for
// the user's client to expunge with the user's own. Returns whether the
// answers show every UID was there.
Result<bool> removeFlagged(Session& session, const std::vector<std::uint32_t>& uids, mailimap_set* set) {
    if (session.hasCapability("UIDPLUS")) {
        if (auto ok = check(session, etpan().mailimap_uid_expunge(session.raw(), set)); !ok) return fail(ok.error());
        return expungedCount(session) >= uids.size();
    }
    auto deleted = searchSelected(session, "DELETED");
    if (!deleted) return fail(deleted.error());
    std::sort(deleted->begin(), deleted->end());
    const bool allThere = std::includes(deleted->begin(), deleted->end(), uids.begin(), uids.end());
    const bool othersFlagged =
        std::any_of(deleted->begin(), deleted->end(), [&](std::uint32_t u) { return !std::binary_search(uids.begin(), uids.end(), u); });
    if (!othersFlagged) {
        if (auto ok = check(session, etpan().mailimap_expunge(session.raw())); !ok) return fail(ok.error());
    }
    return allThere;
}

// UID MOVE, or UID COPY, UID STORE and the removal. `sent` is set before
// the first command that changes the mailbox goes out. Returns whether the
// answers show every UID was there and moved.
Result<bool> moveSet(Session& session, const std::vector<std::uint32_t>& uids, const std::string& target, bool& sent) {
    auto wire = encodeMailboxName(target);
    if (!wire) return fail(wire.error());
    detail::SetPtr set = detail::makeUidSet(uids);
    if (!set) return fail("out of memory");
    if (auto ok = knowCapabilities(session); !ok) return fail(ok.error());

    sent = true;
    if (session.hasCapability("MOVE")) {
        if (auto ok = check(session, etpan().mailimap_uid_move(session.raw(), set.get(), wire->c_str())); !ok) {
            return fail(ok.error());
        }
        return expungedCount(session) >= uids.size();
    }
    if (auto ok = check(session, etpan().mailimap_uid_copy(session.raw(), set.get(), wire->c_str())); !ok) {
        return fail(ok.error());
    }
    if (auto ok = flagDeleted(session, set.get()); !ok) return fail(ok.error());
    return removeFlagged(session, uids, set.get());
}

// What a move whose outcome is not known yet finds and finishes: each UID
// still in the source and not in the target is moved; one in both (copied
// before the answer was lost) is only removed from the source; one in the
// target alone is done; one in neither is gone.
Status settle(Session& session, const std::string& mailbox, const std::vector<std::uint32_t>& uids,
              const std::string& target, std::map<std::uint32_t, std::string>& ids, bool& sent) {
    auto present = searchSelected(session, "UID " + uidSetText(uids));
    if (!present) return fail(present.error());
    std::sort(present->begin(), present->end());
    auto inSource = [&](std::uint32_t u) { return std::binary_search(present->begin(), present->end(), u); };
    if (auto ok = knowCapabilities(session); !ok) return ok;
    // UID MOVE is atomic: a message still in the source did not reach the
    // target through it. A COPY may have.
    const bool atomic = session.hasCapability("MOVE");

    std::set<std::uint32_t> inTarget;
    {
        std::vector<std::uint32_t> unnamed;
        for (auto u : uids) {
            if (ids[u].empty() && inSource(u)) unnamed.push_back(u);
        }
        if (!unnamed.empty()) {
            auto found = envelopeIDs(session, unnamed);
            if (!found) return fail(found.error());
            for (auto& [u, id] : *found) ids[u] = id;
        }
    }
    const bool named = std::any_of(uids.begin(), uids.end(), [&](std::uint32_t u) { return !ids[u].empty(); });
    if (named) {
        if (auto ok = detail::examineFolder(session, target); !ok) return ok;
        std::map<std::string, bool> seen;  // Message-ID -> found in target
        for (auto u : uids) {
            const std::string& id = ids[u];
            if (id.empty()) continue;
            auto it = seen.find(id);
            if (it == seen.end()) {
                auto held = holdsMessageID(session, id);
                if (!held) return fail(held.error());
                it = seen.emplace(id, *held).first;
            }
            if (it->second) inTarget.insert(u);
        }
        if (auto ok = selectForWrite(session, mailbox); !ok) return wrapFail(fmt::format("select source {}", quote(mailbox)), ok.error());
    }

    std::vector<std::uint32_t> toMove, toRemove, gone, unsure;
    for (auto u : uids) {
        const bool source = inSource(u), there = inTarget.contains(u);
        if (there && !source) continue;  // moved already
        if (!source) {
            gone.push_back(u);
        } else if (there) {
            toRemove.push_back(u);
        } else if (!atomic && ids[u].empty()) {
            unsure.push_back(u);  // a copy may be there: nothing to find it by
        } else {
            toMove.push_back(u);
        }
    }
    if (!toMove.empty()) {
        auto moved = moveSet(session, toMove, target, sent);
        if (!moved) return fail(moved.error());
    }
    if (!toRemove.empty()) {
        detail::SetPtr set = detail::makeUidSet(toRemove);
        if (!set) return fail("out of memory");
        if (auto ok = flagDeleted(session, set.get()); !ok) return ok;
        if (auto removed = removeFlagged(session, toRemove, set.get()); !removed) return fail(removed.error());
    }
    if (!unsure.empty()) {
        return fail(fmt::format("cannot tell whether UID {} reached {} already: it has no Message-ID to look "
                                "for there; left in {}",
                                uidSetText(unsure), quote(target), quote(mailbox)));
    }
    if (!gone.empty()) {
        return fail(fmt::format("UID {} is no longer in {} and not in {}", uidSetText(gone), quote(mailbox),
                                quote(target)),
                    ErrorKind::MessageGone);
    }
    return {};
}

}  // namespace

Status Client::MoveMessages(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                            const std::string& target) {
    return moveMessages(mailbox, uids, target, {}, /*resume=*/false);
}

Status Client::MoveMessages(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                            const std::string& target, const std::vector<std::string>& messageIDs) {
    return moveMessages(mailbox, uids, target, messageIDs, /*resume=*/false);
}

Status Client::resumeMove(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                          const std::string& target, const std::vector<std::string>& messageIDs) {
    return moveMessages(mailbox, uids, target, messageIDs, /*resume=*/true);
}

Status Client::moveMessages(const std::string& source, const std::vector<std::uint32_t>& uids,
                            const std::string& destination, const std::vector<std::string>& messageIDs, bool resume) {
    // Ascending, once each, without 0 (which names no message).
    std::map<std::uint32_t, std::string> ids;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (uids[i] == 0) continue;
        std::string& id = ids[uids[i]];
        if (id.empty() && i < messageIDs.size()) id = messageIDs[i];
    }
    std::vector<std::uint32_t> wanted;
    for (const auto& kv : ids) wanted.push_back(kv.first);
    const bool idsGiven = !messageIDs.empty();
    bool idsFetched = false;
    bool sent = resume;  // a move command may have reached the server

    auto move = [&](Session& session) -> Status {
        // Both as this server spells them (under its personal prefix).
        auto mailboxOnServer = serverFolderName(session, source);
        if (!mailboxOnServer) return wrapFail(fmt::format("select source {}", quote(source)), mailboxOnServer.error());
        auto targetOnServer = serverFolderName(session, destination);
        if (!targetOnServer) return wrapFail(fmt::format("ensure target {}", quote(destination)), targetOnServer.error());
        const std::string& mailbox = *mailboxOnServer;
        const std::string& target = *targetOnServer;
        if (auto ok = selectForWrite(session, mailbox); !ok) {
            return wrapFail(fmt::format("select source {}", quote(mailbox)), ok.error());
        }
        bool fromMemory = false;
        if (auto ok = ensureFolder(session, target, &fromMemory); !ok) {
            return wrapFail(fmt::format("ensure target {}", quote(target)), ok.error());
        }
        if (wanted.empty()) return {};  // nothing to move
        auto moveFailed = [&](Error cause) { return wrapFail(fmt::format("uid move to {}", quote(target)), std::move(cause)); };

        if (sent) {
            if (auto ok = settle(session, mailbox, wanted, target, ids, sent); !ok) return moveFailed(ok.error());
            return {};
        }
        if (!idsGiven && !idsFetched) {
            // Known before anything moves, so that a message gone from the
            // source can still be looked for in the target.
            auto found = envelopeIDs(session, wanted);
            if (!found) return moveFailed(found.error());
            for (auto& [u, id] : *found) ids[u] = id;
            idsFetched = true;
        }
        auto moved = moveSet(session, wanted, target, sent);
        if (!moved && !session.dead() && fromMemory && session.lastResponseCode() == "TRYCREATE") {
            // The target went away since it was listed (another client
            // deleted it): the refused command moved nothing.
            session.forgetState();
            session.selectedForWrite(mailbox);
            if (auto ok = ensureFolder(session, target); !ok) {
                return wrapFail(fmt::format("ensure target {}", quote(target)), ok.error());
            }
            sent = false;
            moved = moveSet(session, wanted, target, sent);
        }
        if (!moved) return moveFailed(moved.error());
        if (*moved) return {};
        // The answers do not show every message moved: see where they are.
        if (auto ok = settle(session, mailbox, wanted, target, ids, sent); !ok) return moveFailed(ok.error());
        return {};
    };
    return Execute([&](Session& session) -> Status {
        Status st = move(session);
        // A target deleted meanwhile, say: the next move selects and lists again.
        if (!st) session.forgetState();
        return st;
    });
}

}  // namespace quillet::imap
