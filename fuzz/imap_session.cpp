// The whole response parse, libetpan's included, as a session meets it:
// the input is what a server sends (greeting, then the answers to LOGIN,
// EXAMINE, UID SEARCH, UID FETCH with the fetcher's items and handlers,
// LIST and NOOP), read through our stream driver with its bounds. Nothing
// it sends may crash the process or make it hold more than the bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <libetpan/libetpan.h>

#include "common/fd.hpp"
#include "fuzz_input.hpp"
#include "imap/session.hpp"
#include "imap/stream.hpp"

namespace {

using namespace quillet::imap;

bool onBody(int, mailimap_msg_att_body_section*, const char*, std::size_t, void*) { return true; }
void onMessage(mailimap_msg_att*, void*) {}

void run(std::string_view in) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return;
    quillet::UniqueFd server(sv[1]);
    int big = 1 << 20;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // What does not fit the socket is dropped: the session reads an end.
    for (std::size_t done = 0; done < in.size();) {
        ssize_t n = ::send(sv[1], in.data() + done, in.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);

    if (!etpanLibrary()) __builtin_trap();
    detail::MailimapPtr handle(etpan().mailimap_new(0, nullptr));
    auto conn = detail::Connection::overSocket(quillet::UniqueFd(sv[0]), {std::chrono::seconds(5), kSetupResponseBytes});
    detail::Connection* raw = conn.get();
    mailstream* stream = detail::Connection::intoStream(std::move(conn));
    if (stream == nullptr) return;
    Session session(std::move(handle), Timeouts{});
    mailimap* s = session.raw();
    raw->watchBuffer(&s->imap_stream_buffer);
    raw->restartNow();
    int rc = etpan().mailimap_connect(s, stream);
    if (rc != MAILIMAP_NO_ERROR_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
        if (s->imap_stream == nullptr) etpan().mailstream_close(stream);
        return;
    }
    if (etpan().mailimap_login(s, "alice", "secret") != MAILIMAP_NO_ERROR && session.dead()) return;
    session.useCommandLimit();
    (void)session.hasCapability("MOVE");
    if (Session::breaksSession(etpan().mailimap_examine(s, "INBOX"))) return;
    if (Session::breaksSession(session.rawCommand("UID SEARCH CHARSET UTF-8 UID 1:4294967295"))) return;
    (void)detail::searchResult(s);

    detail::SetPtr set(detail::makeUidSet(std::vector<std::uint32_t>{1, 2, 3}));
    detail::FetchTypePtr items(etpan().mailimap_fetch_type_new_fetch_att_list_empty());
    etpan().mailimap_fetch_type_new_fetch_att_list_add(items.get(), etpan().mailimap_fetch_att_new_envelope());
    etpan().mailimap_fetch_type_new_fetch_att_list_add(items.get(), etpan().mailimap_fetch_att_new_internaldate());
    etpan().mailimap_fetch_type_new_fetch_att_list_add(items.get(), etpan().mailimap_fetch_att_new_flags());
    etpan().mailimap_fetch_type_new_fetch_att_list_add(
        items.get(), etpan().mailimap_fetch_att_new_body_peek_section(etpan().mailimap_section_new(nullptr)));
    raw->streamBodies(true);
    etpan().mailimap_set_msg_body_handler(s, &onBody, nullptr);
    etpan().mailimap_set_msg_att_handler(s, &onMessage, nullptr);
    clist* fetched = nullptr;
    rc = etpan().mailimap_uid_fetch(s, set.get(), items.get(), &fetched);
    detail::FetchListPtr drop(fetched);
    etpan().mailimap_set_msg_body_handler(s, nullptr, nullptr);
    etpan().mailimap_set_msg_att_handler(s, nullptr, nullptr);
    raw->streamBodies(false);
    if (Session::breaksSession(rc)) return;

    clist* list = nullptr;
    rc = etpan().mailimap_list(s, "", "*", &list);
    detail::MailboxListPtr dropList(list);
    if (Session::breaksSession(rc)) return;
    (void)etpan().mailimap_noop(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run(quillet::fuzz::text(data, size));
    return 0;
}
