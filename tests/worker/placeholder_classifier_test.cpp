// The fallback classifier: one fixed folder and the score 0 for every
// message, whatever it holds; it never fails.

#include "worker/placeholder_classifier.hpp"

#include <string>

#include <gtest/gtest.h>

#include "imap/email_summary.hpp"

namespace quillet::worker {
namespace {

// Only the three varied fields are parameters; the UID and Message-ID are fixed, as the checks do
// not depend on them.
imap::EmailSummary email(std::string from, std::string subject, std::string body) {
    imap::EmailSummary e;
    e.UID = 7;
    e.From = std::move(from);
    e.Subject = std::move(subject);
    e.Body = std::move(body);
    e.MessageID = "<id@example.org>";
    return e;
}

TEST(PlaceholderClassifier, FilesEverythingUnderItsFolder) {
    auto placeholder = NewPlaceholderClassifier("Other");
    AIClassifier& c = *placeholder;
    // Inputs that could upset a real classifier: empty fields, a template marker with 4000 bytes
    // that are not valid UTF-8, and a body shaped like a model's answer naming another folder and
    // score. None may change the result.
    for (const auto& e : {email("", "", ""), email("x@y", "URGENT {body}", std::string(4000, '\xff')),
                          email("a@b", "Invoice", "{\"folder\":\"Finance\",\"score\":99}")}) {
        auto got = c.Classify(e);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->folder, "Other");
        EXPECT_EQ(got->confidence, 0);
    }
    EXPECT_EQ(NewPlaceholderClassifier("Inbox/Sorted")->Classify(email("a", "b", "c"))->folder, "Inbox/Sorted");
}

}  // namespace
}  // namespace quillet::worker
