// Client of the chat-completion service: one HTTPS POST per call, no retry,
// no streaming, the text of the first answer returned as received.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// Thread safety: one instance serves every worker thread at once. The
// settings never change after construction; connections are kept open in a
// small pool between calls, and the pool's lock is held only to take or give
// back a connection, never across a request.
class DeepSeekAPI {
public:
    // An empty baseURL means kDefaultBaseURL; a trailing "/" is dropped.
    // SSL_CERT_FILE, when set, is read here and used as the trusted roots.
    DeepSeekAPI(std::string apiKey, std::string model, std::int64_t maxTokens, double temperature,
                std::string baseURL = std::string(kDefaultBaseURL),
                std::chrono::milliseconds timeout = kDefaultTimeout);
    ~DeepSeekAPI();
    DeepSeekAPI(const DeepSeekAPI&) = delete;
    DeepSeekAPI& operator=(const DeepSeekAPI&) = delete;

    // Sends the messages and returns the first choice's content untouched.
    Result<std::string> ChatCompletion(const std::vector<chatMessage>& messages) const;

    // The full address requests go to (base URL + kChatCompletionsPath).
    const std::string& endpoint() const noexcept { return endpoint_; }

private:
    class HTTPClient;

    const std::string apiKey;     // sent as a bearer token; never logged
    const std::string model;      // sent with every request
    const std::int64_t maxTokens; // sent with every request, 0 included
    const double temperature;     // sent with every request
    const std::string endpoint_;  // base URL + path
    std::unique_ptr<HTTPClient> httpClient;  // connection pool with the time limit
};

// What start-up calls with the `ai` section; baseURL is `ai.base_url`
// (empty: the vendor's address). Does no I/O and cannot fail.
std::shared_ptr<DeepSeekAPI> NewDeepSeekAPI(std::string apiKey, std::string model,
                                             std::int64_t maxTokens, double temperature,
                                             std::string baseURL = {});

namespace detail {
// The request body: compact, keys in a fixed order ("model", "messages",
// "max_tokens", "temperature"). Fails only for a non-finite temperature.
Result<std::string> marshalChatRequest(std::string_view model, const std::vector<chatMessage>& messages,
                                       std::int64_t maxTokens, double temperature);
// Reads a 200 answer's body into the first choice's content, or the error
// the answer stands for.
Result<std::string> parseChatResponse(std::string_view body);
}  // namespace detail

}  // namespace quillet::ai
