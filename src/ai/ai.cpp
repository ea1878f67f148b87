#include "ai/ai.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "ai/json.hpp"
#include "common/handle.hpp"
#include "common/library.hpp"
#include "common/text.hpp"
#include "metrics/metrics.hpp"

namespace quillet::ai {
namespace {

using detail::JsonValue;

// libcurl and what it brings (GnuTLS, Kerberos, LDAP, SSH...) are opened at
// the first request, not at start: a process that never calls out, or not
// yet, does not carry them.
#define QUILLET_CURL_FUNCTIONS(X)                                                                  \
    X(curl_global_init) X(curl_easy_init) X(curl_easy_reset) X(curl_easy_setopt)                   \
    X(curl_easy_perform) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_easy_cleanup)           \
    X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_set) X(curl_url_get)        \
    X(curl_url_strerror) X(curl_url_cleanup) X(curl_free)

struct CurlApi {
    QUILLET_CURL_FUNCTIONS(QUILLET_LIBRARY_FIELD)
};

// Opened once, by the first caller; the outcome stays.
const Result<CurlApi>& curlLibrary() {
    static const Result<CurlApi> lib = loadLibrary<CurlApi>(QUILLET_CURL_SONAME, [](const Library& l, CurlApi& a) {
        QUILLET_CURL_FUNCTIONS(QUILLET_LIBRARY_RESOLVE)
        return Status{};
    });
    return lib;
}

// For the handles' deleters: a handle exists only once the library is open.
const CurlApi& curl() { return loaded(curlLibrary()); }

void freeEasy(CURL* h) { curl().curl_easy_cleanup(h); }
void freeHeaders(curl_slist* l) { curl().curl_slist_free_all(l); }
void freeUrl(CURLU* u) { curl().curl_url_cleanup(u); }

using EasyHandle = CHandle<CURL, freeEasy>;
using HeaderList = CHandle<curl_slist, freeHeaders>;
using UrlHandle = CHandle<CURLU, freeUrl>;

// The option setters are variadic, and curl.h wraps the plain names in
// type-checking macros that a call through the table cannot take.
template <class V>
bool setopt(CURL* c, CURLoption option, V value) {
    return (curl().curl_easy_setopt)(c, option, value) == CURLE_OK;
}

// Lets at most `limit` callers through at once and the others in the
// order they came, so a queue of a thousand mailboxes is served fairly.
class TurnTaking {
public:
    explicit TurnTaking(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    void acquire() {
        std::unique_lock lk(mu_);
        if (inFlight_ < limit_ && waiting_.empty()) {
            ++inFlight_;
            return;
        }
        Waiter self;
        waiting_.push_back(&self);
        self.cv.wait(lk, [&] { return self.admitted; });
    }

    void release() noexcept {
        std::lock_guard lk(mu_);
        if (waiting_.empty()) {
            --inFlight_;
            return;
        }
        // The slot passes straight to the longest waiter; notified under
        // the lock, as the waiter's frame ends once it sees admitted.
        Waiter* next = waiting_.front();
        waiting_.pop_front();
        next->admitted = true;
        next->cv.notify_one();
    }

private:
    struct Waiter {
        std::condition_variable cv;
        bool admitted = false;  // guarded by mu_
    };

    const std::size_t limit_;
    std::mutex mu_;                 // guards everything below
    std::size_t inFlight_ = 0;      // callers holding a turn
    std::deque<Waiter*> waiting_;   // oldest first; each lives in its caller's frame
};

// Holds one turn for the scope.
class Turn {
public:
    explicit Turn(TurnTaking& t) : t_(t) { t_.acquire(); }
    ~Turn() { t_.release(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    TurnTaking& t_;
};

// Every failure of a call says which of the model service's ways of
// failing it was.
std::unexpected<Error> callFailed(std::string_view context, Error cause,
                                  ErrorKind kind = ErrorKind::ModelUnavailable) {
    return std::unexpected<Error>(Error::wrap(context, std::move(cause), kind));
}

ErrorKind kindOfStatus(long status) {
    if (status == 401 || status == 403) return ErrorKind::ModelKeyRefused;
    if (status == 429) return ErrorKind::ModelRateLimited;
    return ErrorKind::ModelUnavailable;
}

std::string normaliseBaseURL(std::string baseURL) {
    if (baseURL.empty()) baseURL = std::string(kDefaultBaseURL);
    while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
    return baseURL;
}

// Checks the address once so a malformed base URL is reported as such,
// and never sends the key to anything but HTTP(S).
std::optional<std::string> checkEndpoint(const CurlApi& api, const std::string& url) {
    UrlHandle u(api.curl_url());
    if (!u) return "out of memory";
    CURLUcode rc = api.curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return fmt::format("invalid URL {}: {}", url, api.curl_url_strerror(rc));
    char* scheme = nullptr;
    if (api.curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return "URL without scheme";
    std::string s = scheme;
    api.curl_free(scheme);
    if (s != "https" && s != "http") return fmt::format("unsupported protocol scheme {}", quote(s));
    return std::nullopt;
}

}  // namespace

// The HTTP client: turn-taking in front of a pool of libcurl easy handles,
// each keeping its own connection alive between calls. A handle is used by
// one thread at a time; the pool's lock covers only taking and returning one.
class DeepSeekAPI::HTTPClient {
public:
    struct Response {
        long status = 0;
        std::string body;
        std::string retryAfter;  // the Retry-After header's value, cut short
    };

    // Where calls go and the key they carry; replaced whole by a reload, so
    // a call holds the one it started with until it ends.
    struct Target {
        Target(std::string u, const std::string& apiKey) : url(std::move(u)), authorization("Authorization: Bearer " + apiKey) {}
        const std::string url;            // full endpoint address
        const std::string authorization;  // the bearer header line; never logged
        mutable std::once_flag ready;     // ready() has run
        mutable std::optional<Error> error;  // why no request can go there, set by ready()
        mutable HeaderList headers;       // set by ready(), then shared read-only by every transfer
    };

    HTTPClient(std::string url, const ChatClientSettings& settings)
        : timeout_(settings.timeout),
          target_(std::make_shared<const Target>(std::move(url), settings.apiKey)),
          maxIdle_(static_cast<std::size_t>(std::max<std::int64_t>(settings.maxParallelRequests, 1))),
          turns_(maxIdle_) {
        // libcurl (GnuTLS build) ignores SSL_CERT_FILE; honour it as the
        // other TLS clients of the process do.
        if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') caFile_ = ca;
    }

    // Sends body as a POST; the error already carries its context phrase.
    // Waits for a turn first; the time limit starts once it has one, and
    // admitted tells when that was.
    Result<Response> post(const std::string& body, std::chrono::steady_clock::time_point& admitted) const {
        std::call_once(prepared_, [this] { prepare(); });
        if (prepareError_) return callFailed("failed to create request", *prepareError_);
        const std::shared_ptr<const Target> target = target_.load();
        std::call_once(target->ready, [&] { ready(*target); });
        if (target->error) return callFailed("failed to create request", *target->error);
        const CurlApi& api = curl();
        Turn turn(turns_);
        admitted = std::chrono::steady_clock::now();
        EasyHandle h = acquire();
        if (!h) return callFailed("failed to create request", Error("cannot create a curl handle"));

        Transfer t;
        char errbuf[CURL_ERROR_SIZE] = "";
        CURL* c = h.get();
        // Reset keeps the handle's open connections.
        api.curl_easy_reset(c);
        bool ok = setopt(c, CURLOPT_URL, target->url.c_str()) && setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") &&
                  setopt(c, CURLOPT_NOSIGNAL, 1L) && setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count())) &&
                  setopt(c, CURLOPT_ERRORBUFFER, errbuf) && setopt(c, CURLOPT_POST, 1L) &&
                  setopt(c, CURLOPT_POSTFIELDS, body.data()) &&
                  setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) &&
                  setopt(c, CURLOPT_HTTPHEADER, target->headers.get()) &&
                  setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::onBody) && setopt(c, CURLOPT_WRITEDATA, &t) &&
                  setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) && setopt(c, CURLOPT_HEADERDATA, &t) &&
                  (caFile_.empty() || setopt(c, CURLOPT_CAINFO, caFile_.c_str()));
        if (!ok) {
            release(std::move(h));
            return callFailed("failed to create request", Error("cannot set up the curl handle"));
        }

        CURLcode rc = api.curl_easy_perform(c);
        long status = 0;
        if (rc == CURLE_OK) (api.curl_easy_getinfo)(c, CURLINFO_RESPONSE_CODE, &status);
        // The handle must not point at this frame's buffers, or at a target
        // a reload may free, once pooled.
        setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        release(std::move(h));

        if (t.tooLarge) {
            // Ended at the bound, nothing more read: a 200 answer is unusable,
            // an error answer keeps the kind of its status.
            return callFailed("failed to read response",
                              Error(fmt::format("answer larger than {} bytes", kMaxAnswerBytes)),
                              t.lastStatus == 200 ? ErrorKind::ModelAnswerUnusable : kindOfStatus(t.lastStatus));
        }
        if (t.failure) {
            // A callback could not keep what arrived; the transfer was ended there.
            return callFailed("failed to read response", Error(*t.failure));
        }
        if (rc != CURLE_OK) {
            Error cause(errbuf[0] != '\0' ? std::string(errbuf) : std::string(api.curl_easy_strerror(rc)),
                        rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::None);
            // Once the status line and headers are in, what failed was
            // reading the body.
            if (t.headersDone) return callFailed("failed to read response", std::move(cause));
            return callFailed("api request failed", std::move(cause));
        }
        return Response{status, std::move(t.body), std::move(t.retryAfter)};
    }

private:
    // State of one transfer, filled by libcurl's callbacks. The callbacks
    // never let an exception into libcurl's C frames: they note it and
    // return a short count, which ends the transfer.
    struct Transfer {
        std::string body;          // at most kMaxAnswerBytes
        bool tooLarge = false;     // the body went past kMaxAnswerBytes; the transfer ended there
        std::string retryAfter;    // of the latest header block
        long lastStatus = 0;       // status of the latest status line seen
        bool headersDone = false;  // the final (non-1xx) header block has ended
        std::optional<std::string> failure;  // why a callback ended the transfer

        void fail(const char* why) noexcept {
            try {
                failure.emplace(why);
            } catch (...) {
                failure.emplace();  // empty text: still ends the call as a failure
            }
        }

        static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self) noexcept {
            auto* t = static_cast<Transfer*>(self);
            if (size * n > kMaxAnswerBytes - t->body.size()) {
                t->tooLarge = true;
                return 0;
            }
            try {
                t->body.append(data, size * n);
            } catch (const std::exception& e) {
                t->fail(e.what());
                return 0;
            } catch (...) {
                t->fail("unknown exception");
                return 0;
            }
            return size * n;
        }
        static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self) noexcept {
            auto* t = static_cast<Transfer*>(self);
            std::string_view line(data, size * n);
            constexpr std::string_view kRetryAfter = "retry-after:";
            if (line.starts_with("HTTP/")) {
                auto sp = line.find(' ');
                t->lastStatus = sp == std::string_view::npos ? 0 : std::strtol(line.data() + sp + 1, nullptr, 10);
                t->retryAfter.clear();
            } else if (line.size() > kRetryAfter.size() && equalFoldAscii(line.substr(0, kRetryAfter.size()), kRetryAfter)) {
                std::string_view v = line.substr(kRetryAfter.size());
                while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
                v = trimBlanks(v);
                try {
                    t->retryAfter.assign(v.substr(0, 64));  // a number of seconds or an HTTP date
                } catch (...) {
                    t->retryAfter.clear();
                }
            } else if ((line == "\r\n" || line == "\n") && t->lastStatus >= 200) {
                t->headersDone = true;
            }
            return size * n;
        }
    };

    // Once, on the first request: opens libcurl, sets it up and checks
    // the address. Done at start it mapped GnuTLS, libssh2, Kerberos and
    // LDAP (about 2 MB resident) for a process that may never call out.
    void prepare() const {
        const Result<CurlApi>& lib = curlLibrary();
        if (!lib) {
            prepareError_ = lib.error();
            return;
        }
        // libcurl's global set-up is not safe to race: once per process.
        static std::once_flag once;
        std::call_once(once, [&] { lib->curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    // Once per target, on its first request: checks the address and makes
    // the header list.
    static void ready(const Target& t) {
        const CurlApi& lib = curl();
        if (auto bad = checkEndpoint(lib, t.url)) {
            t.error = Error(*bad);
            return;
        }
        curl_slist* l = nullptr;
        for (const char* h : {t.authorization.c_str(), "Content-Type: application/json",
                              // No "Expect: 100-continue" round trip for bodies over 1 KB.
                              "Expect:"}) {
            curl_slist* longer = lib.curl_slist_append(l, h);
            if (longer == nullptr) {
                if (l != nullptr) lib.curl_slist_free_all(l);
                t.error = Error("out of memory");
                return;
            }
            l = longer;
        }
        t.headers.reset(l);
    }

public:
    void setTarget(std::string url, const std::string& apiKey) {
        target_.store(std::make_shared<const Target>(std::move(url), apiKey));
    }
    std::string url() const { return target_.load()->url; }

private:

    EasyHandle acquire() const {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                EasyHandle h = std::move(idle_.back());
                idle_.pop_back();
                return h;
            }
        }
        return EasyHandle(curl().curl_easy_init());
    }

    void release(EasyHandle h) const {
        std::lock_guard lock(mu_);
        if (idle_.size() < maxIdle_) idle_.push_back(std::move(h));
    }

    const std::chrono::milliseconds timeout_; // whole-call limit
    std::atomic<std::shared_ptr<const Target>> target_;  // swapped whole by setTarget
    // Idle handles kept: never more than the turns, as no more are in use.
    const std::size_t maxIdle_;
    std::string caFile_;                      // SSL_CERT_FILE at construction, or empty
    mutable std::once_flag prepared_;         // prepare() has run
    mutable std::optional<Error> prepareError_;  // why no request can be made, set by prepare()
    mutable TurnTaking turns_;                // requests in flight, the rest queued
    mutable std::mutex mu_;                   // guards idle_
    mutable std::vector<EasyHandle> idle_;    // handles with live connections
};

DeepSeekAPI::DeepSeekAPI(ChatClientSettings settings)
    : model_(std::move(settings.model)), maxTokens_(settings.maxTokens), temperature_(settings.temperature) {
    httpClient_ = std::make_unique<HTTPClient>(
        normaliseBaseURL(std::move(settings.baseURL)) + std::string(kChatCompletionsPath), settings);
}

void DeepSeekAPI::setKeyAndBaseURL(const std::string& apiKey, std::string baseURL) {
    httpClient_->setTarget(normaliseBaseURL(std::move(baseURL)) + std::string(kChatCompletionsPath), apiKey);
}

std::string DeepSeekAPI::endpoint() const { return httpClient_->url(); }

DeepSeekAPI::~DeepSeekAPI() = default;

Result<std::string> DeepSeekAPI::ChatCompletion(const std::vector<chatMessage>& messages) const {
    auto body = detail::marshalChatRequest(model_, messages, maxTokens_, temperature_);
    if (!body) return callFailed("failed to marshal request", std::move(body.error()));

    metrics::Metrics& m = metrics::process();
    // The call's time counts from its turn: a wait behind
    // ai.max_parallel_requests is not the service's slowness.
    auto began = std::chrono::steady_clock::now();
    auto resp = httpClient_->post(*body, began);
    m.modelCall(std::chrono::steady_clock::now() - began);
    if (!resp) {
        m.modelFailure(resp.error().is(ErrorKind::Timeout) ? metrics::ModelFailure::Timeout
                                                           : metrics::ModelFailure::Transport);
        return fail(std::move(resp.error()));
    }

    if (resp->status != 200) {
        m.modelFailure(metrics::ModelFailure::Status);
        std::string retry;
        if (resp->status == 429 && !resp->retryAfter.empty()) retry = fmt::format(" (Retry-After: {})", resp->retryAfter);
        Error e(fmt::format("api returned status {}: {}{}", resp->status, cutText(resp->body), retry),
                kindOfStatus(resp->status));
        // Read once here: every pause that honours it takes the number.
        if (resp->status == 429) {
            if (auto after = detail::parseRetryAfter(resp->retryAfter, std::chrono::system_clock::now())) {
                e = std::move(e).withRetryAfter(*after);
            }
        }
        return fail(std::move(e));
    }
    auto content = detail::parseChatResponse(resp->body);
    if (!content) m.modelFailure(metrics::ModelFailure::Answer);
    return content;
}

bool DeepSeekAPI::defaultService() const {
    return endpoint() == normaliseBaseURL(std::string(kDefaultBaseURL)) + std::string(kChatCompletionsPath);
}

std::shared_ptr<DeepSeekAPI> NewDeepSeekAPI(ChatClientSettings settings) {
    return std::make_shared<DeepSeekAPI>(std::move(settings));
}

namespace detail {

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
    constexpr std::chrono::seconds kLongest = std::chrono::hours(24);
    value = trimBlanks(value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t n = 0;
        for (char c : value) {
            n = n * 10 + (c - '0');
            if (n > kLongest.count()) return kLongest;
        }
        return std::chrono::seconds(n);
    }
    // IMF-fixdate, the form RFC 9110 makes senders use: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm tm{};
    const std::string text(value);
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
    if (at <= now) return std::chrono::seconds(0);
    return std::min(std::chrono::ceil<std::chrono::seconds>(at - now), kLongest);
}

Result<std::string> marshalChatRequest(std::string_view model, const std::vector<chatMessage>& messages,
                                       std::int64_t maxTokens, double temperature) {
    auto temp = formatJsonNumber(temperature);
    if (!temp) return fail(std::move(temp.error()));
    std::string out;
    std::size_t size = 64 + model.size();
    for (const auto& m : messages) size += 32 + m.Role.size() + m.Content.size() + m.Content.size() / 8;
    out.reserve(size);
    out += "{\"model\":";
    appendJsonString(out, model);
    out += ",\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"role\":";
        appendJsonString(out, messages[i].Role);
        out += ",\"content\":";
        appendJsonString(out, messages[i].Content);
        out += '}';
    }
    out += "],\"max_tokens\":";
    out += std::to_string(maxTokens);
    out += ",\"temperature\":";
    out += *temp;
    out += '}';
    return out;
}

namespace {

// The parts of the answer that matter; the other listed keys are only
// type-checked.
struct ErrorObject {
    std::string message, type, code;
};
struct ParsedResponse {
    std::optional<std::string> firstContent;  // content of choices[0], when there is one
    std::optional<ErrorObject> error;
};

Status expectObject(const JsonValue& v, std::string_view key) {
    if (v.kind != JsonValue::Kind::Object) {
        return fail(fmt::format("cannot read {} into object field \"{}\"", detail::describe(v), key));
    }
    return {};
}

Status decodeStringsOnly(const JsonValue& obj, std::initializer_list<std::string_view> names) {
    std::string ignored;
    for (const auto& [k, v] : obj.members) {
        for (auto name : names) {
            if (keyEquals(k, name)) {
                if (auto s = decodeString(v, name, ignored); !s) return s;
            }
        }
    }
    return {};
}

Status decodeIntsOnly(const JsonValue& obj, std::initializer_list<std::string_view> names) {
    std::int64_t ignored = 0;
    for (const auto& [k, v] : obj.members) {
        for (auto name : names) {
            if (keyEquals(k, name)) {
                if (auto s = decodeInt(v, name, ignored); !s) return s;
            }
        }
    }
    return {};
}

// One choice; content is set when the choice carries a message.
Status decodeChoice(const JsonValue& v, std::string& content) {
    if (v.kind == JsonValue::Kind::Null) return {};
    if (auto s = expectObject(v, "choices"); !s) return s;
    for (const auto& [k, f] : v.members) {
        if (keyEquals(k, "index")) {
            std::int64_t ignored = 0;
            if (auto s = decodeInt(f, "index", ignored); !s) return s;
        } else if (keyEquals(k, "finish_reason")) {
            std::string ignored;
            if (auto s = decodeString(f, "finish_reason", ignored); !s) return s;
        } else if (keyEquals(k, "message")) {
            if (f.kind == JsonValue::Kind::Null) continue;
            if (auto s = expectObject(f, "message"); !s) return s;
            for (const auto& [mk, mv] : f.members) {
                if (keyEquals(mk, "content")) {
                    if (auto s = decodeString(mv, "content", content); !s) return s;
                } else if (keyEquals(mk, "role")) {
                    std::string ignored;
                    if (auto s = decodeString(mv, "role", ignored); !s) return s;
                }
            }
        }
    }
    return {};
}

Result<ParsedResponse> decodeResponse(const JsonValue& root) {
    ParsedResponse r;
    if (root.kind == JsonValue::Kind::Null) return r;
    if (root.kind != JsonValue::Kind::Object) {
        return fail(fmt::format("cannot read {} into the response object", describe(root)));
    }
    std::string ignored;
    std::int64_t ignoredInt = 0;
    for (const auto& [k, v] : root.members) {
        if (keyEquals(k, "id") || keyEquals(k, "object") || keyEquals(k, "model")) {
            if (auto s = decodeString(v, k, ignored); !s) return fail(std::move(s.error()));
        } else if (keyEquals(k, "created")) {
            if (auto s = decodeInt(v, "created", ignoredInt); !s) return fail(std::move(s.error()));
        } else if (keyEquals(k, "choices")) {
            r.firstContent.reset();
            if (v.kind == JsonValue::Kind::Null) continue;
            if (v.kind != JsonValue::Kind::Array) {
                return fail(fmt::format("cannot read {} into array field \"choices\"", describe(v)));
            }
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                std::string content;
                if (auto s = decodeChoice(v.items[i], content); !s) return fail(std::move(s.error()));
                if (i == 0) r.firstContent = std::move(content);
            }
        } else if (keyEquals(k, "usage")) {
            if (v.kind == JsonValue::Kind::Null) continue;
            if (auto s = expectObject(v, "usage"); !s) return fail(std::move(s.error()));
            if (auto s = decodeIntsOnly(v, {"prompt_tokens", "completion_tokens", "total_tokens"}); !s) {
                return fail(std::move(s.error()));
            }
        } else if (keyEquals(k, "error")) {
            // null clears an earlier "error"; a second object adds to it.
            if (v.kind == JsonValue::Kind::Null) {
                r.error.reset();
                continue;
            }
            if (auto s = expectObject(v, "error"); !s) return fail(std::move(s.error()));
            if (auto s = decodeStringsOnly(v, {"message", "type", "code"}); !s) return fail(std::move(s.error()));
            if (!r.error) r.error.emplace();
            for (const auto& [ek, ev] : v.members) {
                if (keyEquals(ek, "message")) (void)decodeString(ev, "message", r.error->message);
                else if (keyEquals(ek, "type")) (void)decodeString(ev, "type", r.error->type);
                else if (keyEquals(ek, "code")) (void)decodeString(ev, "code", r.error->code);
            }
        }
    }
    return r;
}

}  // namespace

Result<std::string> parseChatResponse(std::string_view body) {
    constexpr ErrorKind kUnusable = ErrorKind::ModelAnswerUnusable;
    // A reason may quote the answer (a token); it is cut like the answer.
    auto unreadable = [&](const Error& why) {
        return std::unexpected<Error>(Error::wrap("failed to parse response", Error(cutText(why.message())), kUnusable));
    };
    auto root = parseJson(body);
    if (!root) return unreadable(root.error());
    auto r = decodeResponse(*root);
    if (!r) return unreadable(r.error());
    if (r->error) {
        return fail(fmt::format("api error: {} (type: {}, code: {})", cutText(r->error->message),
                                cutText(r->error->type, 256), cutText(r->error->code, 256)),
                    kUnusable);
    }
    if (r->firstContent) return std::move(*r->firstContent);
    return fail("no choices in api response", kUnusable);
}

}  // namespace detail
}  // namespace quillet::ai
