/*
 * Checks that wrapping an error prefixes its message, keeps the inner error reachable as the
 * cause, and lets a kind be found through two layers.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Error, WrapKeepsCauseReachable) {
    Error e = Error::wrap("user not found", Error::wrap("query", notFound()));
    EXPECT_EQ(e.message(), "user not found: query: record not found");
    EXPECT_TRUE(e.is(ErrorKind::NotFound));
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "query: record not found");
    EXPECT_FALSE(Error("plain").is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace quillet
