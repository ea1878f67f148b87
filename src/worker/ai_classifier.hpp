// The one interface through which the worker classifies a message.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace quillet::imap {
struct EmailSummary;
}

namespace quillet::worker {

struct Classification {
    std::string folder;          // one of the seven labels (or the fallback folder)
    std::int64_t confidence = 0;
    std::string reason = {};     // the model's one-sentence reason; may be empty
};

// Implementations must be safe to call from many per-user threads at once.
class AIClassifier {
public:
    virtual ~AIClassifier() = default;
    virtual Result<Classification> Classify(const imap::EmailSummary& email) = 0;
};

}  // namespace quillet::worker
