// The model's answer as the classifier reads it.
#include "ai/classifier.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)quillet::ai::ParseClassification(quillet::fuzz::text(data, size));
    return 0;
}
