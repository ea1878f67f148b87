/*
 * Answers each classification with the folder given at construction and a score of 0, without
 * looking at the message.
 */
#include "worker/placeholder_classifier.hpp"

namespace quillet::worker {

Result<Classification> PlaceholderClassifier::Classify(const imap::EmailSummary&) {
    return Classification{DefaultFolder, 0};
}

std::unique_ptr<PlaceholderClassifier> NewPlaceholderClassifier(std::string defaultFolder) {
    return std::make_unique<PlaceholderClassifier>(std::move(defaultFolder));
}

}  // namespace quillet::worker
