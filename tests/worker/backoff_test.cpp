// The pauses of failing mailboxes: their growth, their caps, how a change of
// kind, a success and new settings end them, and which errors count as a
// refusal.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "worker/backoff.hpp"

namespace quillet::worker {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Every failure is reported at the same instant, so the growth comes from the number of failures
// in a row and not from time passed. Mailboxes 1 and 2 are counted separately.
TEST(Backoff, RefusedTriplesUpToSixHoursAndUnreachableDoublesUpToFiveMinutes) {
    const auto t0 = Backoff::Clock::time_point{} + 1h;
    // First refused pause, first unreachable pause and the jitter source; 1.0 leaves a pause at
    // full length.
    Backoff b(300s, 1s, [] { return 1.0; });
    std::vector<ms> refused;
    for (int i = 0; i < 7; ++i) refused.push_back(b.failed(1, FailureKind::Refused, "no", t0).length);
    // The fifth step would be 8100 s x 3 = 24300 s, above the cap of 6 h (21600 s).
    EXPECT_EQ(refused, (std::vector<ms>{300s, 900s, 2700s, 8100s, 6h, 6h, 6h}));

    std::vector<ms> unreachable;
    for (int i = 0; i < 11; ++i) unreachable.push_back(b.failed(2, FailureKind::Unreachable, "gone", t0).length);
    // After 256 s doubling would give 512 s, so the cap of 300 s takes over.
    EXPECT_EQ(unreachable, (std::vector<ms>{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}));

    // A change of kind starts that kind from its first pause.
    EXPECT_EQ(b.failed(1, FailureKind::Unreachable, "gone", t0).length, 1s);
    // The switch back starts over too: the seven earlier refusals no longer count, or this would
    // be 6 h.
    EXPECT_EQ(b.failed(1, FailureKind::Refused, "no", t0).length, 300s);
}

TEST(Backoff, JitterShortensUnreachablePausesOnlyWithinItsBounds) {
    const auto t0 = Backoff::Clock::time_point{} + 1h;
    Backoff half(300s, 1s, [] { return 0.5; });
    EXPECT_EQ(half.failed(1, FailureKind::Unreachable, "x", t0).length, 500ms);
    EXPECT_EQ(half.failed(2, FailureKind::Refused, "x", t0).length, 300s) << "a refusal's pause has no jitter";
    // Uses the built-in random source, so only a range can be checked.
    Backoff random(300s, 1s);
    for (int i = 1; i <= 12; ++i) {
        auto p = random.failed(3, FailureKind::Unreachable, "x", t0);
        // i must match mailbox 3's count of failures. The fourth has a full pause of 8 s, so
        // anything from 4 s to 8 s passes.
        auto full = unreachablePause(i, 1s);
        EXPECT_GE(p.length, full / 2) << i;
        EXPECT_LE(p.length, full) << i;
    }
}

TEST(Backoff, APauseHoldsUntilItsEndOrAClearAndKeepsItsReason) {
    const auto t0 = Backoff::Clock::time_point{} + 1h;
    Backoff b(300s, 1s, [] { return 1.0; });
    EXPECT_FALSE(b.pauseOf(1, t0));
    b.failed(1, FailureKind::Refused, "failed to login: bad password", t0);
    auto p = b.pauseOf(1, t0 + 299s);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->reason, "failed to login: bad password");
    EXPECT_EQ(p->failures, 1);
    // The end is exclusive: still paused at 299 s, free at exactly 300 s.
    EXPECT_FALSE(b.pauseOf(1, t0 + 300s));
    EXPECT_FALSE(b.pauseOf(2, t0)) << "other mailboxes are not paused";
    ASSERT_TRUE(b.lastPause(1)) << "the reason stays after the pause";
    // After a success (or a save) the next refusal starts at the first pause.
    b.failed(1, FailureKind::Refused, "again", t0);
    b.clear(1);
    // Asked at t0, when the pause would still be running, so only clear() can have ended it.
    EXPECT_FALSE(b.pauseOf(1, t0));
    EXPECT_FALSE(b.lastPause(1));
    // Without the clear this would be the third refusal in a row and last 2700 s.
    EXPECT_EQ(b.failed(1, FailureKind::Refused, "again", t0).length, 300s);
}

TEST(Backoff, TheKindDecidesRefusedOrUnreachableNeverTheText) {
    struct Case {
        Error error;
        FailureKind kind;
    };
    const Case cases[] = {
        {Error::wrap("failed to login", Error("[AUTHENTICATIONFAILED] Authentication failed."),
                     ErrorKind::LoginRefused),
         FailureKind::Refused},
        {Error::wrap("failed to connect", Error("tls: failed to verify certificate: self-signed certificate",
                                                ErrorKind::Certificate), ErrorKind::Certificate),
         FailureKind::Refused},
        {Error::wrap("failed to decrypt IMAP password", Error("message authentication failed"),
                     ErrorKind::PasswordUnreadable),
         FailureKind::Refused},
        // A login that timed out or was cut off is the network's.
        {Error::wrap("failed to login", Error("i/o timeout", ErrorKind::Timeout), ErrorKind::Unreachable),
         FailureKind::Unreachable},
        {Error::wrap("failed to login", Error("connection closed", ErrorKind::Closed)), FailureKind::Unreachable},
        // The words alone decide nothing.
        {Error("failed to login: Authentication failed."), FailureKind::Unreachable},
        {Error::wrap("failed to connect", Error("dial tcp 127.0.0.1:1: connection refused"), ErrorKind::Unreachable),
         FailureKind::Unreachable},
        {Error("api returned status 429: slow", ErrorKind::ModelRateLimited), FailureKind::RateLimited},
    };
    for (const auto& c : cases) EXPECT_EQ(connectFailureKind(c.error), c.kind) << c.error.message();
    EXPECT_TRUE(connectionLost(Error::wrap("uid search", Error("i/o timeout", ErrorKind::Timeout))));
    EXPECT_FALSE(connectionLost(Error::wrap("uid search", Error("[SERVERBUG] oops"))));
}

TEST(Backoff, ARateLimitPausesForItsRetryAfterAndKeepsItsKind) {
    const auto t0 = Backoff::Clock::time_point{} + 1h;
    // The unit is shortened, as tests do; the service's seconds are real ones.
    Backoff b(300s, 10ms, [] { return 1.0; });
    const Error limited = Error("api returned status 429: slow (Retry-After: 30)", ErrorKind::ModelRateLimited)
                              .withRetryAfter(30s);
    Pause p = b.failed(1, FailureKind::RateLimited, limited, t0);
    EXPECT_EQ(p.length, 30s);
    EXPECT_EQ(p.cause, ErrorKind::ModelRateLimited);
    EXPECT_TRUE(b.pauseOf(1, t0 + 29s));
    EXPECT_FALSE(b.pauseOf(1, t0 + 30s));
    // Without a Retry-After it grows as an unreachable one does.
    EXPECT_EQ(b.failed(2, FailureKind::RateLimited, Error("429", ErrorKind::ModelRateLimited), t0).length, 10ms);
}

}  // namespace
}  // namespace quillet::worker
