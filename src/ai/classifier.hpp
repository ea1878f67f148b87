// The classifier: fills the operator's prompt with one message, asks the
// chat-completion service, and checks that the answer names one of the
// seven category labels with a score from 1 to 100.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ai/ai.hpp"
#include "common/error.hpp"
#include "imap/email_summary.hpp"
#include "worker/ai_classifier.hpp"

namespace quillet::ai {

// The category labels, compared exactly, case included.
inline constexpr std::array<std::string_view, 7> kCategoryLabels = {
    "Important", "eCommerce", "Notifications", "Finance", "Social", "Spam", "Other"};

// The model's answer: {"folder": ..., "score": ..., "context": ...}.
struct ClassificationResult {
    std::string Folder;
    std::int64_t Score = 0;
    std::string Context;  // the reason, shown on the activity page
};

// Thread safety: holds only values fixed at construction; Classify may run
// on many threads at once, each call making its own request.
class Classifier : public worker::AIClassifier {
public:
    Classifier(std::shared_ptr<const DeepSeekAPI> api, std::string prompt);

    Result<worker::Classification> Classify(const imap::EmailSummary& email) override;

private:
    const std::shared_ptr<const DeepSeekAPI> api_;  // shared by every classification
    const std::string prompt_;                      // the template, trimmed
};

// Loads the prompt file once; fails with "failed to load prompt file: ..."
// when neither promptFile nor "bin/" + promptFile can be read.
Result<std::unique_ptr<Classifier>> NewClassifier(std::shared_ptr<const DeepSeekAPI> api,
                                                  const std::string& promptFile);

// Reads path (else "bin/" + path) and returns its content without white
// space at either end.
Result<std::string> loadPromptFile(const std::string& path);

// Longest sender or subject, in bytes, that reaches the prompt.
inline constexpr std::size_t kMaxHeaderBytes = 1000;

// Fills "{sender}", "{subject}" and "{body}" in one pass over the template
// (text inside a filled-in value is never replaced again); sender and
// subject are cut to kMaxHeaderBytes at a character boundary; nothing is
// escaped.
std::string renderPrompt(std::string_view tmpl, const imap::EmailSummary& email);

// Checks the model's answer: exactly one JSON value, a known label, a
// whole-number score from 1 to 100.
Result<ClassificationResult> ParseClassification(std::string_view response);

}  // namespace quillet::ai
