// Client: one logged-in session, the reconnection check and the single
// retry after a broken connection. Session: the libetpan handle with its limits and error texts.
// The certificate check of every new connection.
#include "imap/imap.hpp"


#include <algorithm>
#include <cassert>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/address.hpp"
#include "common/handle.hpp"
#include "common/text.hpp"
#include "imap/session.hpp"
#include "imap/uid_set.hpp"

namespace quillet::imap {

namespace detail {

void MailimapDeleter::operator()(mailimap* s) const noexcept {
    if (s == nullptr) return;
    if (s->imap_stream != nullptr) {
        etpan().mailstream_close(s->imap_stream);
        s->imap_stream = nullptr;
    }
    etpan().mailimap_free(s);
}

SetPtr makeUidSet(std::span<const std::uint32_t> uids) {
    SetPtr set(etpan().mailimap_set_new_empty());
    if (!set) return set;
    for (auto [first, last] : uidRuns(uids)) {
        if (etpan().mailimap_set_add_interval(set.get(), first, last) != MAILIMAP_NO_ERROR) return nullptr;
    }
    return set;
}

std::vector<std::uint32_t> searchResult(mailimap* s) {
    std::vector<std::uint32_t> uids;
    clist* list = s->imap_response_info != nullptr ? s->imap_response_info->rsp_search_result : nullptr;
    if (list == nullptr) return uids;
    for (clistiter* it = clist_begin(list); it != nullptr; it = clist_next(it)) {
        uids.push_back(*static_cast<std::uint32_t*>(clist_content(it)));
    }
    return uids;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Tagged answers in the received bytes

namespace detail {

void TaggedReplyReader::feed(std::string_view bytes, std::string_view tag) {
    // Only the start of a line matters: tag, status and code.
    constexpr std::size_t kKeep = 256;
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        std::string_view part = bytes.substr(0, nl);
        if (atLineStart_) line_.clear();
        if (line_.size() < kKeep) line_.append(part.substr(0, kKeep - line_.size()));
        if (nl == std::string_view::npos) {
            atLineStart_ = false;
            return;
        }
        examine(tag);
        atLineStart_ = true;
        bytes.remove_prefix(nl + 1);
    }
}

void TaggedReplyReader::examine(std::string_view tag) {
    // A literal line may look alike, but the tagged answer is the last line
    // of the command, so it has the final word.
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (tag.empty() || line.size() <= tag.size() || !line.starts_with(tag) || line[tag.size()] != ' ') return;
    line.remove_prefix(tag.size() + 1);
    auto sp = line.find(' ');
    status_ = upperAscii(line.substr(0, sp));
    code_.clear();
    if (sp == std::string_view::npos) return;
    line.remove_prefix(sp + 1);
    if (line.empty() || line.front() != '[') return;
    line.remove_prefix(1);
    code_ = upperAscii(line.substr(0, line.find_first_of(" ]")));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Session

namespace {

detail::Budget setupBudget(const Timeouts& t) { return {t.setup, kSetupResponseBytes}; }
detail::Budget commandBudget(const Timeouts& t) { return {t.command, kCommandResponseBytes}; }

}  // namespace

Session::Session(detail::MailimapPtr imap, Timeouts timeouts) : imap_(std::move(imap)), timeouts_(timeouts) {
    // The logger sees every byte that crosses the connection: it is where
    // response codes that libetpan does not keep (BADCHARSET without a
    // list) are read.
    etpan().mailimap_set_logger(imap_.get(), &Session::onLog, this);
}

Session::~Session() = default;

detail::Connection* Session::connection() const { return detail::Connection::of(imap_->imap_stream); }

void Session::onLog(mailimap* s, int type, const char* data, std::size_t size, void* self) noexcept {
    auto* session = static_cast<Session*>(self);
    try {
        switch (type) {
        case MAILSTREAM_LOG_TYPE_DATA_SENT:
        case MAILSTREAM_LOG_TYPE_DATA_SENT_PRIVATE:  // never stored: it holds the password
            session->replies_.clear();
            break;
        case MAILSTREAM_LOG_TYPE_DATA_RECEIVED:
            session->replies_.feed(std::string_view(data, size), std::to_string(s->imap_tag));
            break;
        default:
            break;
        }
    } catch (...) {
        // Nothing may unwind through libetpan: the transfer ends instead.
        session->abort();
    }
}

void Session::useCommandLimit() {
    if (auto* c = connection()) c->setBudget(commandBudget(timeouts_));
}

void Session::useSetupLimit() {
    if (auto* c = connection()) c->setBudget(setupBudget(timeouts_));
}

bool Session::dead() const {
    return dead_ || imap_->imap_stream == nullptr || imap_->imap_state == MAILIMAP_STATE_LOGOUT ||
           imap_->imap_state == MAILIMAP_STATE_DISCONNECTED;
}

bool Session::breaksSession(int rc) {
    switch (rc) {
    case MAILIMAP_ERROR_STREAM:
    case MAILIMAP_ERROR_PARSE:
    case MAILIMAP_ERROR_FATAL:
    case MAILIMAP_ERROR_CONNECTION_REFUSED:
    case MAILIMAP_ERROR_SSL:
    case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
        return true;
    default:
        return false;
    }
}

Error Session::describe(int rc) const {
    auto serverText = [&](const char* fallback) {
        const char* r = imap_->imap_response;
        // The server's words, cut short: they go into the log and the record.
        return Error(r != nullptr && *r != '\0' ? cutText(r) : std::string(fallback));
    };
    const detail::Connection* c = connection();
    switch (rc) {
    case MAILIMAP_ERROR_STREAM:
    case MAILIMAP_ERROR_PARSE:
    case MAILIMAP_ERROR_FATAL:
        if (c != nullptr && c->timedOut()) return Error("i/o timeout", ErrorKind::Timeout);
        if (c != nullptr && c->overLimit()) return Error(std::string(kAnswerRefusedText), ErrorKind::AnswerRefused);
        if (rc == MAILIMAP_ERROR_PARSE) return Error("connection closed or unreadable response", ErrorKind::Closed);
        return Error("connection closed", ErrorKind::Closed);
    case MAILIMAP_ERROR_CONNECTION_REFUSED:
        return Error("connection refused");
    case MAILIMAP_ERROR_SSL:
        return Error("tls handshake failed");
    case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
        return serverText("server refused the connection");
    case MAILIMAP_ERROR_MEMORY:
        return Error("out of memory");
    case MAILIMAP_ERROR_BAD_STATE:
        return Error("command not allowed in the session's state");
    default:
        // NO (a per-command code) or BAD (PROTOCOL): the server's own words.
        return serverText("command failed");
    }
}

Error Session::error(int rc) {
    if (breaksSession(rc)) dead_ = true;
    return describe(rc);
}

int Session::rawCommand(std::string_view command) {
    mailimap* s = imap_.get();
    if (s->imap_stream == nullptr) return MAILIMAP_ERROR_STREAM;
    if (int rc = etpan().mailimap_send_current_tag(s); rc != MAILIMAP_NO_ERROR) return rc;
    if (etpan().mailstream_write(s->imap_stream, command.data(), command.size()) < 0 ||
        etpan().mailstream_write(s->imap_stream, "\r\n", 2) < 0 || etpan().mailstream_flush(s->imap_stream) == -1) {
        return MAILIMAP_ERROR_STREAM;
    }
    if (etpan().mailimap_read_line(s) == nullptr) return MAILIMAP_ERROR_STREAM;
    mailimap_response* response = nullptr;
    if (int rc = etpan().mailimap_parse_response(s, &response); rc != MAILIMAP_NO_ERROR) return rc;
    std::unique_ptr<mailimap_response, EtpanFree<&EtpanApi::mailimap_response_free>> owned(response);
    mailimap_response_done* done = response->rsp_resp_done;
    if (done == nullptr || done->rsp_type != MAILIMAP_RESP_DONE_TYPE_TAGGED || done->rsp_data.rsp_tagged == nullptr) {
        dead_ = true;  // BYE: the server ends the session
        return MAILIMAP_ERROR_STREAM;
    }
    switch (done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type) {
    case MAILIMAP_RESP_COND_STATE_OK:
        return MAILIMAP_NO_ERROR;
    case MAILIMAP_RESP_COND_STATE_NO:
        return MAILIMAP_ERROR_CUSTOM_COMMAND;
    default:
        return MAILIMAP_ERROR_PROTOCOL;
    }
}

bool Session::capabilitiesKnown() const {
    return imap_->imap_connection_info != nullptr && imap_->imap_connection_info->imap_capability != nullptr;
}

bool Session::hasCapability(std::string_view name) const {
    if (!capabilitiesKnown()) return false;
    clist* caps = imap_->imap_connection_info->imap_capability->cap_list;
    if (caps == nullptr) return false;  // "[CAPABILITY]" with nothing in it
    for (clistiter* it = clist_begin(caps); it != nullptr; it = clist_next(it)) {
        auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
        if (cap->cap_type != MAILIMAP_CAPABILITY_NAME || cap->cap_data.cap_name == nullptr) continue;
        std::string_view have(cap->cap_data.cap_name);
        if (equalFoldAscii(have, name)) return true;
    }
    return false;
}

void Session::forgetCapabilities() {
    if (imap_->imap_connection_info != nullptr && imap_->imap_connection_info->imap_capability != nullptr) {
        etpan().mailimap_capability_data_free(imap_->imap_connection_info->imap_capability);
        imap_->imap_connection_info->imap_capability = nullptr;
    }
}

void Session::slimForWaiting() {
    forgetCapabilities();
    replies_.shrink();
    // What a run learnt of the folders is asked afresh by the next one
    // (readyForWork); its tables go now, not only their entries.
    std::string().swap(selectedForWrite_);
    std::unordered_set<std::string>().swap(folders_);
    foldersKnown_ = false;
    std::unordered_set<std::string>().swap(subscribed_);
    subscribedKnown_ = false;
    std::unordered_map<std::string, Error>().swap(refused_);
    (void)detail::Connection::slimForWaiting(imap_->imap_stream);
    // libetpan keeps the longest answer's size (the login's capability list,
    // the EXAMINE lines) in these two strings; it only truncates them before
    // each answer, so fresh small ones serve as well.
    constexpr std::size_t kKeep = 128;
    for (MMAPString** buffer : {&imap_->imap_stream_buffer, &imap_->imap_response_buffer}) {
        if (*buffer == nullptr || (*buffer)->allocated_len <= kKeep) continue;
        if (MMAPString* fresh = etpan().mmap_string_sized_new(kKeep)) {
            etpan().mmap_string_free(*buffer);
            *buffer = fresh;
        }
    }
}

void Session::readyForWork() {
    (void)detail::Connection::readyForWork(imap_->imap_stream);
    forgetState();
    inboxDoneBelow_ = 0;  // this run's own last look counts
    refused_.clear();
    subscribed_.clear();
    subscribedKnown_ = false;
}

void Session::abort() {
    if (auto* c = connection()) c->abort();
    dead_ = true;
}

void Session::logout() {
    if (!dead()) {
        useSetupLimit();
        etpan().mailimap_logout(imap_.get());
    }
    abandon();
}

void Session::abandon() {
    if (imap_->imap_stream != nullptr) {
        etpan().mailstream_close(imap_->imap_stream);
        imap_->imap_stream = nullptr;
    }
    dead_ = true;
}

// ---------------------------------------------------------------------------
// The server's certificate

namespace {

std::string nameText(const X509_NAME* name) {
    CHandle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

std::string timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

std::string fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

CertificateInfo describeCertificate(X509* leaf) {
    return CertificateInfo{
        .subject = nameText(X509_get_subject_name(leaf)),
        .issuer = nameText(X509_get_issuer_name(leaf)),
        .notBefore = timeText(X509_get0_notBefore(leaf)),
        .notAfter = timeText(X509_get0_notAfter(leaf)),
        .sha256 = fingerprint(leaf),
    };
}

bool samePin(std::string_view pin, std::string_view actual) {
    return equalFoldAscii(pin, actual);
}

// The default trusted roots, shared by every verification: loading them
// reads the whole system bundle (about 24 ms of CPU for Debian's), far more
// than the rest of a connect. Rebuilt when SSL_CERT_FILE or SSL_CERT_DIR
// name something else (tests point them at their own CA).
CHandle<X509_STORE, X509_STORE_free> trustStore() {
    static std::mutex mu;
    static std::string loadedFor;
    static X509_STORE* cached = nullptr;
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr ? std::string(v) : std::string();
    };
    const std::string key = env(X509_get_default_cert_file_env()) + '\n' + env(X509_get_default_cert_dir_env());
    std::lock_guard lock(mu);
    if (cached == nullptr || key != loadedFor) {
        X509_STORE* fresh = X509_STORE_new();
        if (fresh == nullptr || X509_STORE_set_default_paths(fresh) != 1) {
            X509_STORE_free(fresh);
            return CHandle<X509_STORE, X509_STORE_free>(nullptr);
        }
        X509_STORE_free(cached);  // sessions verifying right now hold their own reference
        cached = fresh;
        loadedFor = key;
    }
    if (X509_STORE_up_ref(cached) != 1) return CHandle<X509_STORE, X509_STORE_free>(nullptr);
    return CHandle<X509_STORE, X509_STORE_free>(cached);
}

// Checks the chain the server presented, before anything but STARTTLS has
// been sent: against the default trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR apply) and for the configured host, or, failing that, as the
// one pinned leaf. On a refusal `refused` describes the leaf.
Status verifyPeer(const detail::Connection& conn, const std::string& host, const std::string& pin,
                  std::optional<CertificateInfo>& refused) {
    STACK_OF(X509)* chain = conn.peerChain();
    if (chain == nullptr || sk_X509_num(chain) == 0) return fail("tls: the server presented no certificate");
    X509* leaf = sk_X509_value(chain, 0);

    CHandle<X509_STORE, X509_STORE_free> store = trustStore();
    CHandle<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!store || !ctx ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain) != 1 ||
        X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
        return fail("tls: cannot set up certificate verification");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    int set = isIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return fail(fmt::format("tls: cannot verify a certificate for {}", quote(name)));
    if (X509_verify_cert(ctx.get()) == 1) return {};

    int err = X509_STORE_CTX_get_error(ctx.get());
    CertificateInfo info = describeCertificate(leaf);
    // The user vouched for exactly this leaf: its chain and name are theirs
    // to judge.
    if (!pin.empty() && !info.sha256.empty() && samePin(pin, info.sha256)) return {};
    refused = std::move(info);
    if (!pin.empty()) {
        return fail(fmt::format("tls: failed to verify certificate: {} (and it is not the pinned certificate)",
                                X509_verify_cert_error_string(err)),
                    ErrorKind::Certificate);
    }
    return fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(err)),
                ErrorKind::Certificate);
}

bool greeted(int rc) { return rc == MAILIMAP_NO_ERROR_AUTHENTICATED || rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED; }

std::once_flag sigpipeOnce;

}  // namespace

// ---------------------------------------------------------------------------
// Client

Client::Client(Config config, Timeouts timeouts) : config_(std::move(config)), timeouts_(timeouts) {
    // A write on a connection the peer closed must fail, not end the process
    // (OpenSSL writes to the socket itself).
    std::call_once(sigpipeOnce, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Client::~Client() {
    assertOwner();
    closeSession();
}

void Client::assertOwner() {
    // One owner, no lock: a Client used from two threads would interleave
    // commands on one connection, which no lock around a part could prevent.
    std::thread::id expected{};
    const std::thread::id me = std::this_thread::get_id();
    if (!owner_.compare_exchange_strong(expected, me)) {
        assert(expected == me && "imap::Client used from a thread other than its owner");
        (void)expected;
    }
}

Status Client::connectSession() {
    closeSession();
    lastCertFailure_.reset();

    // Nothing that fails before LOGIN is a refusal of the login: the server
    // could not be reached or spoke no IMAP over TLS, or its certificate
    // did not verify.
    auto connectFailed = [](Error cause) {
        const ErrorKind kind = cause.is(ErrorKind::Certificate)     ? ErrorKind::Certificate
                               : cause.is(ErrorKind::AnswerRefused) ? ErrorKind::AnswerRefused
                                                                    : ErrorKind::Unreachable;
        return std::unexpected(Error::wrap("failed to connect", std::move(cause), kind));
    };
    if (config_.Port < 1 || config_.Port > 65535) {
        return connectFailed(Error(fmt::format("dial tcp {}:{}: invalid port", config_.Host, config_.Port)));
    }
    const auto port = static_cast<std::uint16_t>(config_.Port);

    if (const auto& lib = etpanLibrary(); !lib) return connectFailed(lib.error());
    detail::MailimapPtr handle(etpan().mailimap_new(0, nullptr));
    if (!handle) return connectFailed(Error("out of memory"));
    auto conn = detail::Connection::dial(config_.Host, port, setupBudget(timeouts_));
    if (!conn) return connectFailed(conn.error());
    if (config_.TLS) {
        if (auto ok = (*conn)->startTls(config_.Host); !ok) return connectFailed(ok.error());
    }
    detail::Connection* raw = conn->get();
    mailstream* stream = detail::Connection::intoStream(std::move(*conn));
    if (stream == nullptr) return connectFailed(Error("out of memory"));

    auto session = std::make_unique<Session>(std::move(handle), timeouts_);
    mailimap* s = session->raw();
    raw->watchBuffer(&s->imap_stream_buffer);
    raw->restartNow();  // the greeting is due within a setup limit
    if (!config_.TLS) {
        if (auto ok = raw->awaitPlainGreeting(config_.Host, port); !ok) {
            etpan().mailstream_close(stream);
            return connectFailed(ok.error());
        }
    }
    if (int rc = etpan().mailimap_connect(s, stream); !greeted(rc)) {
        if (s->imap_stream == nullptr) etpan().mailstream_close(stream);  // not taken over
        Error cause = session->error(rc);
        session->abandon();
        return connectFailed(std::move(cause));
    }

    if (!config_.TLS) {
        // Sent whether or not the greeting offered it: nothing else ever
        // goes out in plain.
        // Bytes already buffered behind the OK came in plain text, and
        // would be read as if they had come through TLS (libetpan refuses
        // them too, with a code of its own).
        int rc = etpan().mailimap_starttls(s);
        if (s->imap_stream != nullptr && s->imap_stream->read_buffer_len != 0) {
            session->abandon();
            return connectFailed(Error("tls: the server sent data before the handshake"));
        }
        if (rc != MAILIMAP_NO_ERROR) {
            Error cause = session->error(rc);
            session->abandon();
            return connectFailed(std::move(cause));
        }
        raw->restartNow();
        if (auto ok = raw->startTls(config_.Host); !ok) {
            session->abandon();
            return connectFailed(ok.error());
        }
        // What the server said before the upgrade cannot be trusted.
        session->forgetCapabilities();
    }

    if (auto ok = verifyPeer(*raw, config_.Host, config_.CertSHA256, lastCertFailure_); !ok) {
        session->abandon();
        return connectFailed(ok.error());
    }

    if (session->hasCapability("LOGINDISABLED")) {
        session->logout();
        return std::unexpected(Error::wrap("failed to login", Error("login is disabled by the server (LOGINDISABLED)"),
                                           ErrorKind::LoginRefused));
    }
    // Capabilities change at LOGIN; only those sent with its answer count.
    session->forgetCapabilities();
    int rc = etpan().mailimap_login(s, config_.User.c_str(), config_.Password.c_str());
    if (rc != MAILIMAP_NO_ERROR) {
        Error cause = session->error(rc);
        session->logout();
        // A NO or BAD is the refusal; a time-out or a dropped connection is
        // the network's.
        const ErrorKind kind = cause.is(ErrorKind::AnswerRefused)                         ? ErrorKind::AnswerRefused
                               : cause.is(ErrorKind::Timeout) || cause.is(ErrorKind::Closed) ? ErrorKind::Unreachable
                                                                                             : ErrorKind::LoginRefused;
        return std::unexpected(Error::wrap("failed to login", std::move(cause), kind));
    }

    session->useCommandLimit();
    session_ = std::move(session);
    return {};
}

void Client::closeSession() {
    if (session_) {
        session_->logout();
        session_.reset();
    }
}

Status Client::Connect() {
    assertOwner();
    return connectSession();
}

Status Client::EnsureConnected() {
    assertOwner();
    if (!session_ || session_->dead()) return connectSession();
    if (int rc = etpan().mailimap_noop(session_->raw()); rc != MAILIMAP_NO_ERROR) {
        // Marks a broken or stalled connection dead, so that replacing it
        // does not wait out another limit for an answer to LOGOUT.
        (void)session_->error(rc);
        return connectSession();
    }
    return {};
}

Status Client::Close() {
    assertOwner();
    closeSession();
    return {};
}

bool Client::Reusable() const { return session_ != nullptr && !session_->dead(); }

void Client::StartAfresh() {
    assertOwner();
    if (session_) session_->readyForWork();
}

void Client::HandOver() {
    assertOwner();
    owner_.store(std::thread::id{});
}

Status Client::Execute(const Operation& op) {
    assertOwner();
    if (!session_) {
        if (auto ok = EnsureConnected(); !ok) return ok;
    }
    auto first = op(*session_);
    if (first) return first;

    // Only a broken connection is a reason to run the operation again: a
    // refusal (NO, BAD) or an error of our own would come back the same on
    // a healthy session, and every step before it would be sent twice.
    if (!session_ || !session_->dead()) return first;
    if (auto again = connectSession(); !again) {
        return fail(fmt::format("operation failed and reconnection failed: {} (original: {})",
                                again.error().message(), first.error().message()),
                    reasonOf(again.error()));
    }
    return op(*session_);
}

}  // namespace quillet::imap
