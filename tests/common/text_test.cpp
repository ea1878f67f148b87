#include "common/text.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Escapes) {
    struct Row { std::string in, want; };
    const Row rows[] = {
        {"INBOX", "\"INBOX\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\there\\n\""},
        {"\x01\x7f", "\"\\x01\\x7f\""},
        {"Gr\xc3\xbc\xc3\x9f" "e", "\"Gr\xc3\xbc\xc3\x9f" "e\""},
        {"bad\xff", "\"bad\\xff\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"", "\"\""},
    };
    for (const auto& r : rows) EXPECT_EQ(quote(r.in), r.want) << "input " << r.want;
}

TEST(Duration, CompactForm) {
    struct Row { std::chrono::nanoseconds d; std::string want; };
    const Row rows[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {512us, "512µs"},
        {1500ns, "1.5µs"},
        {1234567ns, "1.234567ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {2h, "2h0m0s"},
        {1h + 2min + 3500ms, "1h2m3.5s"},
        {61s, "1m1s"},
        {1s + 1ns, "1.000000001s"},
        {-1500ms, "-1.5s"},
    };
    for (const auto& r : rows) EXPECT_EQ(formatDuration(r.d), r.want) << r.want;
}

}  // namespace
}  // namespace quillet
