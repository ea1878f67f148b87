/*
 * Checks the text written about SQL statements: expandSql puts arguments into the placeholders,
 * and formatStatementEntry turns an outcome into a log entry, or into an empty string when the
 * statement neither failed nor was slow.
 */
#include "db/statement_log.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace quillet::db {
namespace {

using namespace std::chrono_literals;

TEST(ExpandSql, FillsArgumentsAndHidesSecrets) {
    // Five arguments serve six question marks, because the one inside quotes is literal text and
    // takes none; -42 therefore lands on `e`. A hidden empty string still prints as '***', so the
    // log does not reveal that it was empty.
    std::string sql = expandSql("UPDATE `t` SET `a` = ?, `b` = ?, `c` = ?, `d` = '?' WHERE `e` = ? AND `f` = ?",
                                {SqlArg::of("it's"), SqlArg::hidden("s3cret"), SqlArg::null(),
                                 SqlArg::of(std::int64_t(-42)), SqlArg::hidden("")});
    EXPECT_EQ(sql, "UPDATE `t` SET `a` = 'it''s', `b` = '***', `c` = NULL, `d` = '?' WHERE `e` = -42 AND `f` = '***'");
}

TEST(StatementEntry, OnlyFailedOrSlowStatements) {
    StatementOutcome fast{std::source_location::current(), "", 10ms, 3, "SELECT 1"};
    EXPECT_EQ(formatStatementEntry(fast), "");
    // Only statements that take longer than the threshold count as slow.
    StatementOutcome atThreshold{std::source_location::current(), "", 200ms, 1, "SELECT 1"};
    EXPECT_EQ(formatStatementEntry(atThreshold), "");

    // The total is 250.001234 ms, which the entry shows with three decimals as 250.001ms.
    StatementOutcome slow{std::source_location::current(), "", 250ms + 1234ns, 7, "SELECT 2"};
    std::string s = formatStatementEntry(slow);
    EXPECT_TRUE(std::regex_search(
        s, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*statement_log_test\.cpp:\d+ SLOW SQL >= 200ms\n)"
                      R"(\[250\.001ms\] \[rows:7\] SELECT 2\n$)")))
        << s;

    // At 1.5 ms this is far below the 200 ms threshold, so the error text alone causes the entry.
    StatementOutcome failed{std::source_location::current(), "no such table: x", 1500us, 0, "SELECT 3"};
    std::string f = formatStatementEntry(failed);
    EXPECT_NE(f.find(" no such table: x\n[1.500ms] [rows:0] SELECT 3\n"), std::string::npos) << f;
}

}  // namespace
}  // namespace quillet::db
