#include "ai/classifier.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ai/json.hpp"
#include "common/file.hpp"
#include "common/text.hpp"

namespace quillet::ai {
namespace {

using detail::JsonValue;

// White space as Unicode defines it, so an editor's no-break or ideographic
// space at either end of the prompt goes too.
bool isSpace(char32_t c) {
    switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

std::string trimSpace(std::string_view s) {
    while (!s.empty()) {
        char32_t cp = 0;
        std::size_t len = decodeUtf8(s, 0, cp);
        if (len == 0 || !isSpace(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // The last character starts at most three continuation bytes back.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp = 0;
        std::size_t len = decodeUtf8(s, start, cp);
        if (len == 0 || start + len != s.size() || !isSpace(cp)) break;
        s.remove_suffix(len);
    }
    return std::string(s);
}

// Cuts a header value at a byte limit without splitting a UTF-8 sequence,
// so a huge subject cannot crowd the instructions out of the prompt.
std::string_view capBytes(std::string_view s, std::size_t limit) {
    if (s.size() <= limit) return s;
    std::size_t end = limit;
    // Step back over continuation bytes to the start of the cut character.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

Result<ClassificationResult> decodeClassification(const JsonValue& root) {
    ClassificationResult r;
    if (root.kind == JsonValue::Kind::Null) return r;
    if (root.kind != JsonValue::Kind::Object) {
        return fail(fmt::format("cannot read {} into the classification object", detail::describe(root)));
    }
    // Members in document order, so the last occurrence of a key wins.
    for (const auto& [k, v] : root.members) {
        Status s;
        if (detail::keyEquals(k, "folder")) s = detail::decodeString(v, "folder", r.Folder);
        else if (detail::keyEquals(k, "score")) s = detail::decodeInt(v, "score", r.Score);
        else if (detail::keyEquals(k, "context")) s = detail::decodeString(v, "context", r.Context);
        if (!s) return fail(std::move(s.error()));
    }
    return r;
}

}  // namespace

Classifier::Classifier(std::shared_ptr<const DeepSeekAPI> api, std::string prompt)
    : api_(std::move(api)), prompt_(std::move(prompt)) {}

Result<worker::Classification> Classifier::Classify(const imap::EmailSummary& email) {
    std::vector<chatMessage> messages{{"user", renderPrompt(prompt_, email)}};
    auto answer = api_->ChatCompletion(messages);
    // The vendor is named only where its service is the one asked.
    if (!answer) {
        return wrapFail(api_->defaultService() ? "deepseek api error" : "model service error",
                        std::move(answer.error()));
    }

    auto result = ParseClassification(*answer);
    if (!result) {
        // The raw answer follows the cause, so this is not a plain
        // "context: cause" chain; the worker needs only the text.
        return fail(fmt::format("failed to parse AI response: {} (raw: {})", cutText(result.error().message()),
                                cutText(*answer)),
                    ErrorKind::ModelAnswerUnusable);
    }
    return worker::Classification{std::move(result->Folder), result->Score, std::move(result->Context)};
}

Result<std::unique_ptr<Classifier>> NewClassifier(std::shared_ptr<const DeepSeekAPI> api,
                                                  const std::string& promptFile) {
    auto prompt = loadPromptFile(promptFile);
    if (!prompt) return wrapFail("failed to load prompt file", std::move(prompt.error()));
    return std::make_unique<Classifier>(std::move(api), std::move(*prompt));
}

Result<std::string> loadPromptFile(const std::string& path) {
    auto content = readFile(path);
    if (!content) {
        // Runs from the repository root find the file below bin/.
        content = readFile("bin/" + path);
        if (!content) {
            return wrapFail(fmt::format("prompt file not found at {} or bin/{}", quote(path), path),
                            std::move(content.error()));
        }
    }
    return trimSpace(*content);
}

std::string renderPrompt(std::string_view tmpl, const imap::EmailSummary& email) {
    // One pass over the template: a placeholder written inside a filled-in
    // value stays text, so a subject cannot pull the body in a second time.
    struct Slot {
        std::string_view name;
        std::string_view value;
    };
    const Slot slots[] = {
        {"{sender}", capBytes(email.From, kMaxHeaderBytes)},
        {"{subject}", capBytes(email.Subject, kMaxHeaderBytes)},
        {"{body}", email.Body},
    };
    std::string out;
    out.reserve(tmpl.size() + email.Body.size());
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        std::size_t brace = tmpl.find('{', pos);
        if (brace == std::string_view::npos) break;
        out.append(tmpl.substr(pos, brace - pos));
        const Slot* hit = nullptr;
        for (const Slot& slot : slots) {
            if (tmpl.substr(brace).starts_with(slot.name)) hit = &slot;
        }
        if (hit) {
            out.append(hit->value);
            pos = brace + hit->name.size();
        } else {
            out.push_back('{');
            pos = brace + 1;
        }
    }
    if (pos < tmpl.size()) out.append(tmpl.substr(pos));
    return out;
}

Result<ClassificationResult> ParseClassification(std::string_view response) {
    auto root = detail::parseJson(response);
    if (!root) return wrapFail("failed to parse classification JSON", std::move(root.error()));
    auto r = decodeClassification(*root);
    if (!r) return wrapFail("failed to parse classification JSON", std::move(r.error()));

    if (std::find(kCategoryLabels.begin(), kCategoryLabels.end(), r->Folder) == kCategoryLabels.end()) {
        return fail(fmt::format("invalid folder in classification: {}", quote(r->Folder)));
    }
    if (r->Score < 1 || r->Score > 100) {
        return fail(fmt::format("invalid confidence score: {} (must be 1-100)", r->Score));
    }
    return std::move(*r);
}

}  // namespace quillet::ai
