// The chat-completion service's response body.
#include "ai/ai.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quillet::ai::detail::parseChatResponse(quillet::fuzz::text(data, size));
    return 0;
}
