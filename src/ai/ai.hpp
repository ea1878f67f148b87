// Client of the chat-completion service: one HTTPS POST per call, no retry,
// no streaming, the text of the first answer returned as received.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quillet::ai {

// One message of a chat ("role" and "content" on the wire).
struct chatMessage {
    std::string Role;
    std::string Content;
};

// The vendor's address; operators may point `ai.base_url` elsewhere.
inline constexpr std::string_view kDefaultBaseURL = "https://api.deepseek.com";
inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
// Covers connecting, sending, waiting and reading the whole answer.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(30);

// Largest answer body read, whatever the status: a classification takes a
// few hundred bytes, and a service that sends more is not read further.
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;

// Chat-completion requests in flight at once unless the settings say less.
inline constexpr std::int64_t kDefaultMaxParallelRequests = 200;  // ai.max_parallel_requests's default

// What start-up fills from the `ai` section; a new knob never changes the
// constructor's callers.
struct ChatClientSettings {
    std::string apiKey{};         // sent as a bearer token; never logged
    std::string model{};          // sent with every request
    std::int64_t maxTokens = 0;   // sent with every request, 0 included
    double temperature = 0;       // sent with every request
    std::string baseURL{};        // empty: kDefaultBaseURL; a trailing "/" is dropped
    std::chrono::milliseconds timeout = kDefaultTimeout;  // whole call, once it has its turn
    // Requests in flight at once; further callers wait their turn in the
    // order they came (values below 1 count as 1).
    std::int64_t maxParallelRequests = kDefaultMaxParallelRequests;
};

// Thread safety: one instance serves every worker thread at once. Only the
// key and the base address change after construction (setKeyAndBaseURL),
// swapped whole between calls. At most maxParallelRequests
// calls are on the wire at a time, the others queue first come, first
// served; connections are kept open in a pool between calls, and the
// pool's lock is held only to take or give back a connection, never across
// a request.
class DeepSeekAPI {
public:
    // SSL_CERT_FILE, when set, is read here and used as the trusted roots.
    explicit DeepSeekAPI(ChatClientSettings settings);
    ~DeepSeekAPI();
    DeepSeekAPI(const DeepSeekAPI&) = delete;
    DeepSeekAPI& operator=(const DeepSeekAPI&) = delete;

    // Sends the messages and returns the first choice's content untouched.
    // Waits first while maxParallelRequests calls are in flight. A failure
    // has its kind: ModelKeyRefused (401, 403), ModelRateLimited (429; its
    // Retry-After, when sent, as the error's retryAfter() and in the text), ModelAnswerUnusable (a 200 answer
    // that cannot be used, or larger than kMaxAnswerBytes) or
    // ModelUnavailable (any other status, time-out, no connection). The
    // service's own text in it is cut to kOutsideTextLimit.
    Result<std::string> ChatCompletion(const std::vector<chatMessage>& messages) const;

    // A reload's new key and base URL (empty: kDefaultBaseURL): calls that
    // start afterwards use them, calls in flight end with the old ones.
    void setKeyAndBaseURL(const std::string& apiKey, std::string baseURL);

    // The full address requests go to (base URL + kChatCompletionsPath).
    std::string endpoint() const;
    // True when the requests go to the vendor's own service (no ai.base_url,
    // or the vendor's address): only then may what people read name it.
    // Follows setKeyAndBaseURL.
    bool defaultService() const;

private:
    class HTTPClient;

    const std::string model_;       // sent with every request
    const std::int64_t maxTokens_;  // sent with every request, 0 included
    const double temperature_;      // sent with every request
    std::unique_ptr<HTTPClient> httpClient_;  // target (key, address), turn-taking, connection pool, time limit
};

// What start-up calls with the `ai` section. Does no I/O and cannot fail.
std::shared_ptr<DeepSeekAPI> NewDeepSeekAPI(ChatClientSettings settings);

namespace detail {
// A Retry-After value (RFC 9110: seconds, or an HTTP date) as the wait from
// now, at most a day; nullopt when it is neither.
std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);
// The request body: compact, keys in a fixed order ("model", "messages",
// "max_tokens", "temperature"). Fails only for a non-finite temperature.
Result<std::string> marshalChatRequest(std::string_view model, const std::vector<chatMessage>& messages,
                                       std::int64_t maxTokens, double temperature);
// Reads a 200 answer's body into the first choice's content, or the error
// the answer stands for (kind ModelAnswerUnusable).
Result<std::string> parseChatResponse(std::string_view body);
}  // namespace detail

}  // namespace quillet::ai
