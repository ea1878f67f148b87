// Client: one logged-in session, the reconnection check and the single
// retry. Session: the libetpan handle with its time limits and error texts.
#include "imap/imap.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/text.hpp"
#include "imap/session.hpp"

namespace quillet::imap {

namespace detail {

void MailimapDeleter::operator()(mailimap* s) const noexcept {
    if (s == nullptr) return;
    if (s->imap_stream != nullptr) {
        mailstream_close(s->imap_stream);
        s->imap_stream = nullptr;
    }
    mailimap_free(s);
}

namespace {

std::vector<std::uint32_t> sortedUnique(std::span<const std::uint32_t> uids) {
    std::vector<std::uint32_t> v;
    v.reserve(uids.size());
    for (auto u : uids) {
        if (u != 0) v.push_back(u);
    }
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

template <class F>
void forEachRun(const std::vector<std::uint32_t>& v, F&& f) {
    for (std::size_t i = 0; i < v.size();) {
        std::size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
        f(v[i], v[j]);
        i = j + 1;
    }
}

}  // namespace

SetPtr makeUidSet(std::span<const std::uint32_t> uids) {
    SetPtr set(mailimap_set_new_empty());
    if (!set) return set;
    bool ok = true;
    forEachRun(sortedUnique(uids), [&](std::uint32_t first, std::uint32_t last) {
        if (ok && mailimap_set_add_interval(set.get(), first, last) != MAILIMAP_NO_ERROR) ok = false;
    });
    if (!ok) set.reset();
    return set;
}

std::string uidSetText(std::span<const std::uint32_t> uids) {
    std::string out;
    forEachRun(sortedUnique(uids), [&](std::uint32_t first, std::uint32_t last) {
        if (!out.empty()) out += ',';
        out += first == last ? fmt::format("{}", first) : fmt::format("{}:{}", first, last);
    });
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Session

Session::Session(detail::MailimapPtr imap, Timeouts timeouts)
    : imap_(std::move(imap)), timeouts_(timeouts), limit_(timeouts.setup) {
    // The logger sees every byte that crosses the connection: it is where
    // the per-command deadline is enforced and where response codes that
    // libetpan does not keep (BADCHARSET without a list) are read.
    mailimap_set_logger(imap_.get(), &Session::onLog, this);
    mailimap_set_timeout(imap_.get(), timeouts_.setup.count());
}

Session::~Session() = default;

void Session::onLog(mailimap*, int type, const char* data, std::size_t size, void* self) {
    auto* s = static_cast<Session*>(self);
    switch (type) {
    case MAILSTREAM_LOG_TYPE_DATA_SENT:
    case MAILSTREAM_LOG_TYPE_DATA_SENT_PRIVATE:  // never stored: it holds the password
        s->onSent();
        break;
    case MAILSTREAM_LOG_TYPE_DATA_RECEIVED:
        s->onReceived(data, size);
        break;
    default:
        break;
    }
}

void Session::onSent() {
    deadline_ = std::chrono::steady_clock::now() + limit_;
    lastCode_.clear();
    lastStatus_.clear();
    setReadTimeout(limit_);
}

void Session::onReceived(const char* data, std::size_t size) {
    if (deadline_ != std::chrono::steady_clock::time_point{}) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline_) {
            // A peer that trickles bytes must not keep a command alive past
            // its limit: cut the connection, the read in progress fails.
            timedOut_ = true;
            if (imap_->imap_stream != nullptr) {
                int fd = mailstream_low_get_fd(mailstream_get_low(imap_->imap_stream));
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            }
            return;
        }
        auto left = std::chrono::ceil<std::chrono::seconds>(deadline_ - now);
        setReadTimeout(std::max(left, std::chrono::seconds(1)));
    }
    // Keep the start of each line that begins with a tag (a digit): the
    // tagged answers of libetpan's numeric tags.
    constexpr std::size_t kKeep = 256;
    const char* p = data;
    const char* end = data + size;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* stop = nl != nullptr ? nl : end;
        if (lineAtStart_) line_.clear();
        if (line_.size() < kKeep) {
            line_.append(p, std::min<std::size_t>(static_cast<std::size_t>(stop - p), kKeep - line_.size()));
        }
        if (nl == nullptr) {
            lineAtStart_ = false;
            break;
        }
        examineLine();
        lineAtStart_ = true;
        p = nl + 1;
    }
}

void Session::examineLine() {
    // "<tag> <status> [CODE ...] text", for the tag of the command in
    // progress. A literal line may look alike, but the tagged answer is the
    // last line of the command, so it has the final word.
    const std::string tag = std::to_string(imap_->imap_tag);
    if (line_.size() <= tag.size() || line_.compare(0, tag.size(), tag) != 0 || line_[tag.size()] != ' ') return;
    auto sp = tag.size();
    auto sp2 = line_.find(' ', sp + 1);
    lastStatus_ = line_.substr(sp + 1, (sp2 == std::string::npos ? line_.size() : sp2) - sp - 1);
    if (!lastStatus_.empty() && lastStatus_.back() == '\r') lastStatus_.pop_back();
    for (auto& c : lastStatus_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    lastCode_.clear();
    if (sp2 == std::string::npos || sp2 + 1 >= line_.size() || line_[sp2 + 1] != '[') return;
    auto stop = line_.find_first_of(" ]", sp2 + 2);
    if (stop == std::string::npos) stop = line_.size();
    lastCode_ = line_.substr(sp2 + 2, stop - sp2 - 2);
    for (auto& c : lastCode_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void Session::setReadTimeout(std::chrono::seconds s) {
    if (imap_->imap_stream == nullptr) return;
    mailstream_low_set_timeout(mailstream_get_low(imap_->imap_stream), s.count());
}

bool Session::dead() const {
    return dead_ || imap_->imap_stream == nullptr || imap_->imap_state == MAILIMAP_STATE_LOGOUT ||
           imap_->imap_state == MAILIMAP_STATE_DISCONNECTED;
}

Error Session::error(int rc) {
    auto serverText = [&](const char* fallback) {
        const char* r = imap_->imap_response;
        return Error(r != nullptr && *r != '\0' ? std::string(r) : std::string(fallback));
    };
    switch (rc) {
    case MAILIMAP_ERROR_STREAM:
    case MAILIMAP_ERROR_PARSE:
    case MAILIMAP_ERROR_FATAL:
        dead_ = true;
        // A read that ran into the per-read limit ends at (or just before)
        // the deadline; libetpan reports it like a closed connection.
        if (deadline_ != std::chrono::steady_clock::time_point{} &&
            std::chrono::steady_clock::now() + std::chrono::milliseconds(250) >= deadline_) {
            timedOut_ = true;
        }
        if (timedOut_) return Error("i/o timeout", ErrorKind::Timeout);
        if (rc == MAILIMAP_ERROR_PARSE) return Error("connection closed or unreadable response", ErrorKind::Closed);
        return Error("connection closed", ErrorKind::Closed);
    case MAILIMAP_ERROR_CONNECTION_REFUSED:
        dead_ = true;
        return Error("connection refused");
    case MAILIMAP_ERROR_SSL:
        dead_ = true;
        return Error(timedOut_ ? "tls handshake timed out" : "tls handshake failed");
    case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
        dead_ = true;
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

int Session::rawCommand(std::string_view command) {
    mailimap* s = imap_.get();
    if (s->imap_stream == nullptr) return MAILIMAP_ERROR_STREAM;
    if (int rc = mailimap_send_current_tag(s); rc != MAILIMAP_NO_ERROR) return rc;
    if (mailstream_write(s->imap_stream, command.data(), command.size()) < 0 ||
        mailstream_write(s->imap_stream, "\r\n", 2) < 0 || mailstream_flush(s->imap_stream) == -1) {
        return MAILIMAP_ERROR_STREAM;
    }
    if (mailimap_read_line(s) == nullptr) return MAILIMAP_ERROR_STREAM;
    mailimap_response* response = nullptr;
    if (int rc = mailimap_parse_response(s, &response); rc != MAILIMAP_NO_ERROR) return rc;
    CHandle<mailimap_response, mailimap_response_free> owned(response);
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
    for (clistiter* it = clist_begin(caps); it != nullptr; it = clist_next(it)) {
        auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
        if (cap->cap_type != MAILIMAP_CAPABILITY_NAME || cap->cap_data.cap_name == nullptr) continue;
        std::string_view have(cap->cap_data.cap_name);
        if (have.size() == name.size() &&
            std::equal(have.begin(), have.end(), name.begin(), [](char a, char b) {
                return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

void Session::forgetCapabilities() {
    if (imap_->imap_connection_info != nullptr && imap_->imap_connection_info->imap_capability != nullptr) {
        mailimap_capability_data_free(imap_->imap_connection_info->imap_capability);
        imap_->imap_connection_info->imap_capability = nullptr;
    }
}

void Session::logout() {
    if (!dead()) {
        useSetupLimit();
        mailimap_logout(imap_.get());
    }
    abandon();
}

void Session::abandon() {
    if (imap_->imap_stream != nullptr) {
        mailstream_close(imap_->imap_stream);
        imap_->imap_stream = nullptr;
    }
    dead_ = true;
}

// ---------------------------------------------------------------------------
// Establishing a session

namespace {

bool isIpAddress(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void setServerName(struct mailstream_ssl_context* ctx, void* data) {
    const auto* host = static_cast<const std::string*>(data);
    // SNI carries names only; an address is matched against the certificate's
    // IP entries instead.
    if (!isIpAddress(*host)) mailstream_ssl_set_server_name(ctx, const_cast<char*>(host->c_str()));
}

void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
void freeCertificateChain(carray* chain) {
    for (unsigned i = 0; i < carray_count(chain); ++i) {
        mmap_string_free(static_cast<MMAPString*>(carray_get(chain, i)));
    }
    carray_free(chain);
}

// libetpan accepts any certificate; the chain it received is checked here,
// before anything but STARTTLS has been sent, against the default trusted
// roots (SSL_CERT_FILE / SSL_CERT_DIR apply) and for the configured host.
Status verifyPeer(mailstream* stream, const std::string& host) {
    CHandle<carray, freeCertificateChain> chain(mailstream_get_certificate_chain(stream));
    if (!chain || carray_count(chain.get()) == 0) return fail("tls: the server presented no certificate");

    CHandle<X509, X509_free> leaf;
    CHandle<STACK_OF(X509), freeX509Stack> intermediates(sk_X509_new_null());
    if (!intermediates) return fail("tls: out of memory");
    for (unsigned i = 0; i < carray_count(chain.get()); ++i) {
        auto* der = static_cast<MMAPString*>(carray_get(chain.get(), i));
        const auto* p = reinterpret_cast<const unsigned char*>(der->str);
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->len));
        if (cert == nullptr) return fail("tls: the server's certificate cannot be read");
        if (i == 0) {
            leaf.reset(cert);
        } else if (sk_X509_push(intermediates.get(), cert) == 0) {
            X509_free(cert);
            return fail("tls: out of memory");
        }
    }

    CHandle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    CHandle<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_set_default_paths(store.get()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1 ||
        X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) {
        return fail("tls: cannot set up certificate verification");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    int set = isIpAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return fail(fmt::format("tls: cannot verify a certificate for {}", quote(name)));
    if (X509_verify_cert(ctx.get()) != 1) {
        int err = X509_STORE_CTX_get_error(ctx.get());
        return fail(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(err)));
    }
    return {};
}

bool greeted(int rc) { return rc == MAILIMAP_NO_ERROR_AUTHENTICATED || rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED; }

std::once_flag sigpipeOnce;

}  // namespace

// ---------------------------------------------------------------------------
// Client

Client::Client(Config config, Timeouts timeouts) : config_(std::move(config)), timeouts_(timeouts) {
    // A write on a connection the peer closed must fail, not end the process.
    std::call_once(sigpipeOnce, [] { std::signal(SIGPIPE, SIG_IGN); });
}

Client::~Client() {
    std::lock_guard lock(mu_);
    closeLocked();
}

Status Client::connectLocked() {
    closeLocked();

    auto connectFailed = [](Error cause) { return wrapFail("failed to connect", std::move(cause)); };
    const std::string address = fmt::format("{}:{}", config_.Host, config_.Port);
    if (config_.Port < 1 || config_.Port > 65535) {
        return connectFailed(Error(fmt::format("dial tcp {}: invalid port", address)));
    }

    detail::MailimapPtr handle(mailimap_new(0, nullptr));
    if (!handle) return connectFailed(Error("out of memory"));
    auto session = std::make_unique<Session>(std::move(handle), timeouts_);
    mailimap* s = session->raw();
    const auto port = static_cast<std::uint16_t>(config_.Port);

    if (config_.TLS) {
        int rc = mailimap_ssl_connect_with_callback(s, config_.Host.c_str(), port, setServerName,
                                                    const_cast<std::string*>(&config_.Host));
        if (!greeted(rc)) {
            return connectFailed(rc == MAILIMAP_ERROR_CONNECTION_REFUSED
                                     ? Error(fmt::format("dial tcp {}: connection failed", address))
                                     : session->error(rc));
        }
    } else {
        int rc = mailimap_socket_connect(s, config_.Host.c_str(), port);
        if (!greeted(rc)) {
            return connectFailed(rc == MAILIMAP_ERROR_CONNECTION_REFUSED
                                     ? Error(fmt::format("dial tcp {}: connection failed", address))
                                     : session->error(rc));
        }
        // Sent whether or not the greeting offered it: nothing else ever
        // goes out in plain.
        rc = mailimap_socket_starttls_with_callback(s, setServerName, const_cast<std::string*>(&config_.Host));
        if (rc != MAILIMAP_NO_ERROR) {
            Error cause = session->error(rc);
            session->abandon();
            return connectFailed(std::move(cause));
        }
        // What the server said before the upgrade cannot be trusted.
        session->forgetCapabilities();
    }

    if (auto ok = verifyPeer(s->imap_stream, config_.Host); !ok) {
        session->abandon();
        return connectFailed(ok.error());
    }

    if (session->hasCapability("LOGINDISABLED")) {
        session->logout();
        return wrapFail("failed to login", Error("login is disabled by the server (LOGINDISABLED)"));
    }
    // Capabilities change at LOGIN; only those sent with its answer count.
    session->forgetCapabilities();
    int rc = mailimap_login(s, config_.User.c_str(), config_.Password.c_str());
    if (rc != MAILIMAP_NO_ERROR) {
        Error cause = session->error(rc);
        session->logout();
        return wrapFail("failed to login", std::move(cause));
    }

    session->useCommandLimit();
    session_ = std::move(session);
    return {};
}

void Client::closeLocked() {
    if (session_) {
        session_->logout();
        session_.reset();
    }
}

Status Client::Connect() {
    std::lock_guard lock(mu_);
    return connectLocked();
}

Status Client::EnsureConnected() {
    std::lock_guard lock(mu_);
    if (!session_ || session_->dead()) return connectLocked();
    if (int rc = mailimap_noop(session_->raw()); rc != MAILIMAP_NO_ERROR) {
        // Marks a broken or stalled connection dead, so that replacing it
        // does not wait out another limit for an answer to LOGOUT.
        (void)session_->error(rc);
        return connectLocked();
    }
    return {};
}

Status Client::Close() {
    std::lock_guard lock(mu_);
    closeLocked();
    return {};
}

Status Client::Execute(const Operation& op) {
    Session* session = nullptr;
    {
        std::lock_guard lock(mu_);
        session = session_.get();
    }
    if (session == nullptr) {
        if (auto ok = EnsureConnected(); !ok) return ok;
        std::lock_guard lock(mu_);
        session = session_.get();
    }
    auto first = op(*session);
    if (first) return first;

    if (auto again = EnsureConnected(); !again) {
        return fail(fmt::format("operation failed and reconnection failed: {} (original: {})",
                                again.error().message(), first.error().message()));
    }
    {
        std::lock_guard lock(mu_);
        session = session_.get();
    }
    return op(*session);
}

}  // namespace quillet::imap
