// The fallback classifier used when the prompt file cannot be loaded at
// start: every message goes to one fixed folder, nothing is sent anywhere.
#pragma once

#include <memory>
#include <string>

#include "worker/ai_classifier.hpp"

namespace quillet::imap {
struct EmailSummary;
}

namespace quillet::worker {

// Thread safety: immutable; Classify may run on any number of threads.
class PlaceholderClassifier : public AIClassifier {
public:
    explicit PlaceholderClassifier(std::string defaultFolder) : DefaultFolder(std::move(defaultFolder)) {}

    // DefaultFolder with the score 0, for every message; never fails.
    Result<Classification> Classify(const imap::EmailSummary& email) override;

    const std::string DefaultFolder;  // the folder every message is filed under
};

std::unique_ptr<PlaceholderClassifier> NewPlaceholderClassifier(std::string defaultFolder);

}  // namespace quillet::worker
