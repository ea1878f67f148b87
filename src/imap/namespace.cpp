/*
 * Maps a folder name to the mailbox name used on the server, in two stages. The session is first
 * asked for its stored namespace, and commands go out just for what it does not hold yet; the
 * answer is written back to the session, so later names reuse it. The name is then rewritten by
 * plain string work that needs no connection. A refused command leaves the defaults in place,
 * while a dead session ends the lookup with an error.
 */
#include "imap/namespace.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "imap/encoding.hpp"
#include "imap/etpan.hpp"
#include "imap/fetcher.hpp"
#include "imap/session.hpp"

namespace quillet::imap {

namespace {

using NamespacePtr = std::unique_ptr<mailimap_namespace_data, EtpanFree<&EtpanApi::mailimap_namespace_data_free>>;

// "INBOX" and the delimiter at the start of name, in any case.
bool belowInbox(std::string_view name, char delimiter) {
    // The size test asks for at least one character after the delimiter, so a bare "INBOX." is not
    // below INBOX.
    return delimiter != 0 && name.size() > 6 && equalFoldAscii(name.substr(0, 5), "INBOX") && name[5] == delimiter;
}

bool startsWithPrefix(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    // A prefix that begins with INBOX matches it in any case, as the server does.
    if (prefix.size() >= 5 && equalFoldAscii(prefix.substr(0, 5), "INBOX")) {
        // Case is ignored in the first five characters alone: with the prefix "INBOX.",
        // "inbox.Work" matches.
        return equalFoldAscii(name.substr(0, 5), "INBOX") && name.substr(5, prefix.size() - 5) == prefix.substr(5);
    }
    return name.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string placeInNamespace(const PersonalNamespace& ns, std::string_view given) {
    std::string name(given);
    // Must come before the prefix tests, which compare with the server's delimiter: "inbox/Work"
    // becomes "inbox.Work", matches "INBOX." and ends as "INBOX.Work".
    if (ns.delimiter != 0 && ns.delimiter != '/') std::replace(name.begin(), name.end(), '/', ns.delimiter);
    if (ns.prefix.empty() || isInbox(name)) return name;
    if (startsWithPrefix(name, ns.prefix) || belowInbox(name, ns.delimiter)) {
        if (equalFoldAscii(std::string_view(name).substr(0, 5), "INBOX")) name.replace(0, 5, "INBOX");
        return name;
    }
    // No delimiter is inserted, so the prefix has to bring its own: "INBOX." and "Work" give
    // "INBOX.Work".
    return ns.prefix + name;
}

// The pointer refers to the session's own copy, so it must not outlive the session.
Result<const PersonalNamespace*> personalNamespace(Session& session) {
    if (const PersonalNamespace* known = session.personalNamespace()) return known;
    PersonalNamespace ns;
    if (!session.capabilitiesKnown()) {
        // A server that named none at LOGIN; its answer stays for the move.
        if (int rc = session.rawCommand("CAPABILITY"); rc != MAILIMAP_NO_ERROR) {
            Error e = session.error(rc);
            if (session.dead()) return fail(std::move(e));
        }
    }
    if (session.hasCapability("NAMESPACE")) {
        mailimap_namespace_data* raw = nullptr;
        int rc = etpan().mailimap_namespace(session.raw(), &raw);
        // Takes ownership before rc is looked at, so the data is freed on the error paths too.
        NamespacePtr data(raw);
        if (rc != MAILIMAP_NO_ERROR) {
            // error() has to run before dead(), since it is what marks the session dead.
            Error e = session.error(rc);
            if (session.dead()) return wrapFail("namespace", std::move(e));
        } else if (data && data->ns_personal != nullptr && data->ns_personal->ns_data_list != nullptr) {
            clistiter* first = clist_begin(data->ns_personal->ns_data_list);
            if (first != nullptr) {
                auto* info = static_cast<mailimap_namespace_info*>(clist_content(first));
                if (info != nullptr && info->ns_prefix != nullptr) {
                    ns.prefix = decodeMailboxName(info->ns_prefix).value_or(info->ns_prefix);
                    ns.delimiter = info->ns_delimiter;
                    // Set even when the delimiter is 0: a flat hierarchy is an answer too, and no
                    // LIST follows.
                    ns.delimiterKnown = true;
                }
            }
        }
    }
    session.personalNamespace(std::move(ns));
    return session.personalNamespace();
}

Result<std::string> serverFolderName(Session& session, const std::string& name) {
    if (isInbox(name)) return name;
    auto ns = personalNamespace(session);
    if (!ns) return fail(ns.error());
    if (!(*ns)->delimiterKnown && name.find('/') != std::string::npos) {
        // Only a "/" needs the delimiter: the hierarchy's, as LIST "" "" gives it.
        PersonalNamespace learned = **ns;
        clist* raw = nullptr;
        int rc = etpan().mailimap_list(session.raw(), "", "", &raw);
        detail::MailboxListPtr list(raw);
        if (rc != MAILIMAP_NO_ERROR) {
            Error e = session.error(rc);
            if (session.dead()) return wrapFail("list", std::move(e));
        } else if (list && clist_begin(list.get()) != nullptr) {
            auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(clist_begin(list.get())));
            if (mb != nullptr) learned.delimiter = mb->mb_delimiter;
        }
        // Also set after a refused or empty LIST, so it is not repeated; the delimiter then stays
        // as it was, and with 0 a "/" is kept.
        learned.delimiterKnown = true;
        session.personalNamespace(std::move(learned));
        ns = session.personalNamespace();
    }
    return placeInNamespace(**ns, name);
}

}  // namespace quillet::imap
