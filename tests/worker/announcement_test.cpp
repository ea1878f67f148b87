// The announcements instances send each other: every kind survives its
// text, the text is the one earlier versions write and read, and text that
// holds no announcement is refused rather than acted on.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "worker/announcement.hpp"

namespace quillet::worker {
namespace {

using Kind = Announcement::Kind;

TEST(Announcement, EachKindIsWrittenAsBeforeAndReadBack) {
    struct Case {
        Announcement said;
        std::string wire;
    };
    const Case cases[] = {
        {{Kind::Cycle, "web1:/usr/bin/quillet", 0}, "web1:/usr/bin/quillet"},
        {{Kind::Pass, "web1:/usr/bin/quillet", 42}, "web1:/usr/bin/quillet user=42"},
        {{Kind::Saved, "web1:/usr/bin/quillet", 7}, "web1:/usr/bin/quillet saved=7"},
        {{Kind::Removed, "web1:/usr/bin/quillet", 9}, "web1:/usr/bin/quillet removed=9"},
        {{Kind::Pass, "h-1234-0000beef", UINT64_MAX}, "h-1234-0000beef user=18446744073709551615"},
        // An instance id is "host:path", and a path may hold blanks.
        {{Kind::Cycle, "web1:/opt/mail sorter/quillet", 0}, "web1:/opt/mail sorter/quillet"},
        {{Kind::Saved, "web1:/opt/mail sorter/quillet", 3}, "web1:/opt/mail sorter/quillet saved=3"},
        // A word of a kind this version does not know is part of the sender.
        {{Kind::Cycle, "web1 later=5", 0}, "web1 later=5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.said.encode(), c.wire);
        EXPECT_EQ(Announcement::decode(c.wire), std::optional(c.said)) << c.wire;
    }
}

TEST(Announcement, TextWithoutAnAnnouncementIsRefused) {
    struct Case {
        std::string wire;
        const char* why;
    };
    const Case cases[] = {
        {"", "no sender"},
        {" user=5", "no sender before the kind"},
        {"web1 user=", "no user id"},
        {"web1 user=0", "user 0 is no user"},
        {"web1 saved=-1", "a sign"},
        {"web1 removed=+1", "a sign"},
        {"web1 user=12x", "junk after the id"},
        {"web1 user=0x1f", "not decimal"},
        {"web1 saved=18446744073709551616", "past 2^64-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Announcement::decode(c.wire), std::nullopt) << c.wire << ": " << c.why;
}

}  // namespace
}  // namespace quillet::worker
