#include "imap/idle.hpp"

#include <libetpan/libetpan.h>
#include <openssl/ssl.h>

#include "imap/session.hpp"
#include "imap/stream.hpp"

namespace quillet::imap {

namespace {
// A message count no server sends, set before IDLE. libetpan lowers its
// count by one for each EXPUNGE, so the mark drifts down only by the
// expunges; any EXISTS puts a real count, far below, in its place.
constexpr std::uint32_t kNoExists = UINT32_MAX;
constexpr std::uint32_t kMarkDriftedTo = UINT32_MAX / 2;
}  // namespace

Result<std::unique_ptr<IdleSession>> IdleSession::open(Config config, Timeouts timeouts) {
    auto client = NewClient(std::move(config), timeouts);
    if (auto st = client->Connect(); !st) return std::unexpected(st.error());
    auto idle = Adopt(client);
    if (!idle && client) (void)client->Close();
    return idle;
}

Result<std::unique_ptr<IdleSession>> IdleSession::Adopt(std::unique_ptr<Client>& client) {
    if (!client || !client->Reusable()) {
        client.reset();
        return fail("connection closed", ErrorKind::Closed);
    }
    Session& s = *client->session_;
    // The capabilities of the login's answer; asked for when it sent none.
    if (!s.capabilitiesKnown()) {
        mailimap_capability_data* caps = nullptr;
        if (int rc = etpan().mailimap_capability(s.raw(), &caps); rc != MAILIMAP_NO_ERROR) {
            Error e = s.error(rc);
            client.reset();
            return wrapFail("capability", std::move(e));
        }
        detail::CapabilityPtr drop(caps);
    }
    if (!s.hasCapability("IDLE")) return fail("the server does not offer IDLE", ErrorKind::Invalid);
    std::unique_ptr<IdleSession> idle(new IdleSession(std::move(client)));
    if (auto st = idle->begin(); !st) return std::unexpected(st.error());
    return idle;
}

Status IdleSession::begin() {
    Session& s = *client_->session_;
    const std::uint32_t doneBelow = s.inboxDoneBelow();
    // INBOX opened read-only: nothing is selected for a move any more.
    s.forgetState();
    if (int rc = etpan().mailimap_examine(s.raw(), "INBOX"); rc != MAILIMAP_NO_ERROR) {
        return wrapFail("select \"INBOX\"", s.error(rc));
    }
    // A message that came after the run's last look, before IDLE began,
    // would otherwise wait for the next cycle.
    if (const mailimap_selection_info* sel = s.raw()->imap_selection_info) {
        mailBeforeIdle_ = doneBelow != 0 && sel->sel_uidnext > doneBelow;
    }
    // From here on the session mostly waits: small buffers, TLS's given back
    // between records, and no list of capabilities (nothing asks any more).
    s.slimForWaiting();
    return start();
}

Result<std::unique_ptr<Client>> IdleSession::Release(std::unique_ptr<IdleSession> idle) {
    Session* s = idle->client_->session_.get();
    if (s == nullptr || s->dead()) return fail("connection closed", ErrorKind::Closed);
    if (idle->idling_) {
        idle->idling_ = false;
        // Read up to the tagged OK: the session is between commands again.
        if (int rc = etpan().mailimap_idle_done(s->raw()); rc != MAILIMAP_NO_ERROR) {
            return wrapFail("idle", s->error(rc));
        }
    }
    std::unique_ptr<Client> client = std::move(idle->client_);
    client->StartAfresh();
    return client;
}

IdleSession::~IdleSession() { close(); }

Status IdleSession::start() {
    Session& s = *client_->session_;
    // The server sends EXISTS only when messages arrived. Comparing counts
    // instead would miss the message whose EXISTS comes with an EXPUNGE
    // (one filed, one new: the count is unchanged).
    if (mailimap_selection_info* sel = s.raw()->imap_selection_info) sel->sel_exists = kNoExists;
    if (int rc = etpan().mailimap_idle(s.raw()); rc != MAILIMAP_NO_ERROR) return wrapFail("idle", s.error(rc));
    idling_ = true;
    return {};
}

int IdleSession::fd() const {
    const Session* s = client_->session_.get();
    const detail::Connection* c = s != nullptr ? s->connection() : nullptr;
    return c != nullptr ? c->fd() : -1;
}

bool IdleSession::buffered() const {
    const Session* s = client_->session_.get();
    if (s == nullptr || s->raw()->imap_stream == nullptr) return false;
    if (s->raw()->imap_stream->read_buffer_len != 0) return true;
    const detail::Connection* c = s->connection();
    return c != nullptr && c->pending();
}

Result<bool> IdleSession::collect() {
    Session* s = client_->session_.get();
    if (s == nullptr || s->dead()) return fail("connection closed", ErrorKind::Closed);
    if (idling_) {
        idling_ = false;
        if (int rc = etpan().mailimap_idle_done(s->raw()); rc != MAILIMAP_NO_ERROR) return wrapFail("idle", s->error(rc));
    }
    const mailimap_selection_info* sel = s->raw()->imap_selection_info;
    const bool changed = sel != nullptr && sel->sel_exists < kMarkDriftedTo;
    if (auto st = start(); !st) return std::unexpected(st.error());
    return changed;
}

void IdleSession::close() {
    if (!client_) return;
    Session* s = client_->session_.get();
    if (s != nullptr && idling_ && !s->dead()) {
        idling_ = false;
        (void)etpan().mailimap_idle_done(s->raw());
    }
    (void)client_->Close();
    client_.reset();
}

void IdleSession::handOver() {
    if (client_) client_->owner_.store(std::thread::id{});
}

}  // namespace quillet::imap
