// MoveMessages: SELECT, ensureFolder, then UID MOVE or its replacement. The
// SELECT and the LIST are left out where the session knows their answer
// already (the source open read-write, the target listed or created), so
// a run's move of one message after another is one command each.
#include <fmt/format.h>

#include "common/text.hpp"
#include "imap/encoding.hpp"
#include "imap/fetcher.hpp"
#include "imap/imap.hpp"
#include "imap/session.hpp"

namespace quillet::imap {

Status ensureFolder(Session& session, const std::string& name) {
    if (const auto* known = session.knownFolders(); known != nullptr && known->contains(name)) return {};
    auto existing = listFolders(session);
    if (!existing) return wrapFail("list", existing.error());
    const bool missing = !existing->contains(name);
    session.knownFolders(std::move(*existing));
    if (missing) {
        if (auto ok = createFolder(session, name); !ok) return wrapFail(fmt::format("create {}", quote(name)), ok.error());
        session.addKnownFolder(name);
    }
    return {};
}

namespace {

Status check(Session& session, int rc) {
    if (rc != MAILIMAP_NO_ERROR) return fail(session.error(rc));
    return {};
}

Status moveSet(Session& session, mailimap_set* set, const std::string& target) {
    mailimap* s = session.raw();
    auto wire = encodeMailboxName(target);
    if (!wire) return fail(wire.error());

    if (!session.capabilitiesKnown()) {
        // Sent as a plain command: libetpan's CAPABILITY call cannot cope
        // with an answer that lists nothing.
        if (auto ok = check(session, session.rawCommand("CAPABILITY")); !ok) return ok;
    }
    if (session.hasCapability("MOVE")) return check(session, etpan().mailimap_uid_move(s, set, wire->c_str()));

    if (auto ok = check(session, etpan().mailimap_uid_copy(s, set, wire->c_str())); !ok) return ok;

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
    if (auto ok = check(session, etpan().mailimap_uid_store(s, set, store.get())); !ok) return ok;

    // With UIDPLUS only the moved messages are expunged; a plain EXPUNGE
    // would also purge whatever the user had marked \Deleted.
    if (session.hasCapability("UIDPLUS")) return check(session, etpan().mailimap_uid_expunge(s, set));
    return check(session, etpan().mailimap_expunge(s));
}

}  // namespace

Status Client::MoveMessages(const std::string& mailbox, const std::vector<std::uint32_t>& uids,
                            const std::string& target) {
    auto move = [&](Session& session) -> Status {
        auto selectFailed = [&](Error cause) {
            return wrapFail(fmt::format("select source {}", quote(mailbox)), std::move(cause));
        };
        if (session.selectedForWrite() != mailbox) {
            auto source = encodeMailboxName(mailbox);
            if (!source) return selectFailed(source.error());
            session.selectedForWrite({});  // a refused SELECT leaves nothing open
            if (int rc = etpan().mailimap_select(session.raw(), source->c_str()); rc != MAILIMAP_NO_ERROR) {
                return selectFailed(session.error(rc));
            }
            session.selectedForWrite(mailbox);
        }
        if (auto ok = ensureFolder(session, target); !ok) {
            return wrapFail(fmt::format("ensure target {}", quote(target)), ok.error());
        }
        detail::SetPtr set = detail::makeUidSet(uids);
        if (!set) return fail("out of memory");
        // Nothing to move (no UID, or only 0, which names no message).
        if (set->set_list == nullptr || clist_isempty(set->set_list)) return {};
        if (auto ok = moveSet(session, set.get(), target); !ok) {
            return wrapFail(fmt::format("uid move to {}", quote(target)), ok.error());
        }
        return {};
    };
    return Execute([&](Session& session) -> Status {
        Status st = move(session);
        // A target deleted meanwhile, say: the second run selects and lists again.
        if (!st) session.forgetState();
        return st;
    });
}

}  // namespace quillet::imap
