/*
 * Checks the conversions between instants and text: the database format in both directions, the
 * HTTP date, and civil dates with an offset. A Time carries seconds, nanoseconds and an offset;
 * the offset shapes the database text but not the instant, so tests that care about it compare it
 * separately.
 */
#include "common/time.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(DbTime, FormatAndParseRoundTrip) {
    struct Row { std::string text; };
    const Row rows[] = {
        {"2024-03-05 14:07:09.5+01:00"},
        {"2024-03-05 14:07:09+01:00"},
        {"0001-01-01 00:00:00+00:00"},
        {"2026-12-20 05:14:36.123456789-05:30"},
        {"1969-12-31 23:59:59.000000001+00:00"},
    };
    for (const auto& r : rows) {
        auto t = parseDbTime(r.text);
        ASSERT_TRUE(t) << r.text;
        // Equal text means that the offset survives and that the fraction has no trailing zeros:
        // .5 stays .5.
        EXPECT_EQ(formatDbTime(*t), r.text);
    }
}

TEST(DbTime, ZeroTimeAndInstants) {
    EXPECT_TRUE(Time().isZero());
    EXPECT_EQ(formatDbTime(Time()), "0001-01-01 00:00:00+00:00");
    auto a = parseDbTime("2024-03-05 14:07:09.5+01:00");
    auto b = parseDbTime("2024-03-05 13:07:09.5Z");
    ASSERT_TRUE(a && b);
    // 14:07:09.5 at +01:00 and 13:07:09.5Z are one instant, and equality disregards the differing
    // offsets.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(formatDbTime(Time(1, 500000000, 3600)), "1970-01-01 01:00:01.5+01:00");
}

TEST(DbTime, RejectsMalformed) {
    for (const char* s : {"", "2024-03-05", "2024-13-05 14:07:09+01:00", "2024-03-05 14:07:09",
                          "2024-03-05 14:07:09.+01:00", "2024-03-05 14:07:09+01:00x"}) {
        EXPECT_FALSE(parseDbTime(s)) << s;
    }
}

TEST(DbTime, NowCarriesLocalOffset) {
    Time now = Time::now();
    auto back = parseDbTime(formatDbTime(now));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, now);
    EXPECT_EQ(back->offsetSeconds(), now.offsetSeconds());
}

TEST(HttpDate, Format) {
    EXPECT_EQ(formatHttpDate(Time(1, 0, 0)), "Thu, 01 Jan 1970 00:00:01 GMT");
    // The offset of 3600 is ignored here: an HTTP date is written in GMT.
    EXPECT_EQ(formatHttpDate(Time(1136214245, 0, 3600)), "Mon, 02 Jan 2006 15:04:05 GMT");
}

TEST(Civil, InstantOfADateWrittenWithAnOffset) {
    struct Case {
        int y, mo, d, h, mi, s, offset;
        std::optional<std::int64_t> unix;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0, 0},
        {2024, 1, 1, 10, 0, 1, 7200, 1704096001},      // 08:00:01 UTC
        {2024, 2, 29, 23, 30, 0, -18000, 1709267400},  // leap day, -0500
        {1969, 12, 31, 23, 59, 59, 0, -1},
        {1, 1, 1, 0, 0, 0, 0, Time::kZeroUnix},
        {2023, 2, 29, 0, 0, 0, 0, std::nullopt},
        {2024, 13, 1, 0, 0, 0, 0, std::nullopt},
        {2024, 1, 1, 24, 0, 0, 0, std::nullopt},
    };
    // 23:30 on 29 February at -18000 is 04:30 UTC on 1 March. A day that does not exist, such as
    // 29 February 2023, is refused and not rolled over to the next month.
    for (const auto& c : cases) {
        auto t = fromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.offset);
        ASSERT_EQ(t.has_value(), c.unix.has_value()) << c.y << "-" << c.mo << "-" << c.d;
        if (!t) continue;
        EXPECT_EQ(t->unixSeconds(), *c.unix) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(t->offsetSeconds(), c.offset);
    }
}

}  // namespace
}  // namespace quillet
