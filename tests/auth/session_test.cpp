/*
 * Drives a SessionManager through the cookies it writes. A test signs in, cuts the value out of
 * the Set-Cookie header with cookieValue, and hands it back in a new request from withCookie, as a
 * browser would. Where time matters the manager reads a FixedClock that the test moves, and encode
 * builds cookies that CreateSession would not write. The tests of revocation pass two callbacks
 * that play the user storage, one reading a user's row and one raising its generation. They are
 * set before the first sign-in, so that the cookie is tied to the row.
 */
#include "auth/session.hpp"

#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace quillet::auth {
namespace {

const std::string kSecret = "a-session-secret-of-any-length";
// 15 June 2025, 15:06:40 UTC. A fixed start lets the expected dates be written out as text.
const Time kT0(1'750'000'000, 0, 0);

// The function handed out captures this, so the clock must stay in place for as long as the
// manager may call it. Assigning t moves the time of a manager that is already built.
struct FixedClock {
    Time t = kT0;
    SessionManager::Clock fn() {
        return [this] { return t; };
    }
};

http::Request withCookie(const std::string& value) {
    http::Request r;
    // The session stands between two other cookies, so the manager must find it by name and end it
    // at the semicolon.
    r.headers.add("Cookie", "theme=dark; quillet_session=" + value + "; other=1");
    return r;
}

// The value of the one Set-Cookie header of a response.
std::string cookieValue(const http::Response& w) {
    auto lines = w.headers.values("Set-Cookie");
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
    // returns one. The empty check below does the leaving instead.
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return {};
    const std::string& l = lines[0];
    auto eq = l.find('=');
    // The first equals sign ends the cookie's name, so one inside the value is kept. In
    // "quillet_session=abc; Path=/" it is at 15 and the semicolon at 19, which gives 3 characters
    // from 16: "abc".
    return l.substr(eq + 1, l.find(';') - eq - 1);
}

TEST(AuthSession, RoundTripAndSameRequestSeesChanges) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    http::Request first;
    // Asked before the sign-in on purpose: this "no" must not stick to the request once
    // CreateSession has run on it.
    EXPECT_FALSE(m.IsLoggedIn(first));
    http::Response w;
    ASSERT_TRUE(m.CreateSession(w, first, "user@example.org"));
    // Later operations on the same request see the new session.
    EXPECT_TRUE(m.IsLoggedIn(first));
    EXPECT_EQ(m.GetUserEmail(first), "user@example.org");

    // A new request holds nothing but the cookie, so these answers come from the signed value and
    // not from what the first request remembers.
    http::Request next = withCookie(cookieValue(w));
    EXPECT_TRUE(m.IsLoggedIn(next));
    EXPECT_EQ(m.GetUserEmail(next), "user@example.org");
    // The content is readable but says nothing of the address in clear text.
    EXPECT_EQ(cookieValue(w).find("user@example.org"), std::string::npos);

    // A logout in the same request is seen at once, though the header still carries the cookie.
    http::Response out;
    ASSERT_TRUE(m.DestroySession(out, next));
    EXPECT_FALSE(m.IsLoggedIn(next));
    EXPECT_EQ(m.GetUserEmail(next), std::nullopt);
}

TEST(AuthSession, SetCookieAttributes) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    http::Request r;
    http::Response w;
    ASSERT_TRUE(m.CreateSession(w, r, "user@example.org"));
    // The value is taken from the response itself, so the comparison below pins the attributes and
    // their order, not the signature.
    const std::string value = cookieValue(w);
    // kT0 + 7 days, a Sunday, written by the shared formatter.
    const std::string expires = formatHttpDate(kT0.addSeconds(604800));
    EXPECT_EQ(expires, "Sun, 22 Jun 2025 15:06:40 GMT");
    EXPECT_EQ(w.headers.values("Set-Cookie").at(0),
              "quillet_session=" + value + "; Path=/; Expires=" + expires +
                  "; Max-Age=604800; HttpOnly; Secure; SameSite=Strict");

    // The first argument decides whether Secure is written, the second is the lifetime in seconds.
    // The change applies to later sessions of the same manager.
    m.UpdateSessionOptions(false, 604800);
    http::Request r2;
    http::Response w2;
    ASSERT_TRUE(m.CreateSession(w2, r2, "user@example.org"));
    EXPECT_EQ(w2.headers.values("Set-Cookie").at(0),
              "quillet_session=" + cookieValue(w2) + "; Path=/; Expires=" + expires +
                  "; Max-Age=604800; HttpOnly; SameSite=Strict");

    // One number feeds both attributes: Max-Age=3600, and an Expires one hour after kT0.
    m.UpdateSessionOptions(true, 3600);
    http::Request r3;
    http::Response w3;
    ASSERT_TRUE(m.CreateSession(w3, r3, "user@example.org"));
    EXPECT_EQ(w3.headers.values("Set-Cookie").at(0),
              "quillet_session=" + cookieValue(w3) + "; Path=/; Expires=" + formatHttpDate(kT0.addSeconds(3600)) +
                  "; Max-Age=3600; HttpOnly; Secure; SameSite=Strict");
}

TEST(AuthSession, DestroySendsAnExpiringCookie) {
    SessionManager m(kSecret);
    const std::string want =
        "quillet_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly";
    // Without a cookie and with a valid one alike.
    http::Request none;
    http::Response w;
    ASSERT_TRUE(m.DestroySession(w, none));
    // Comparing the whole list also proves that exactly one header is sent.
    EXPECT_EQ(w.headers.values("Set-Cookie"), std::vector<std::string>{want});

    http::Request login;
    http::Response lw;
    ASSERT_TRUE(m.CreateSession(lw, login, "user@example.org"));
    http::Request loggedIn = withCookie(cookieValue(lw));
    http::Response out;
    ASSERT_TRUE(m.DestroySession(out, loggedIn));
    EXPECT_EQ(out.headers.values("Set-Cookie"), std::vector<std::string>{want});
    // What a browser that kept the empty cookie sends counts as logged out, and it can log in again.
    http::Request after = withCookie("");
    EXPECT_FALSE(m.IsLoggedIn(after));
    http::Response again;
    EXPECT_TRUE(m.CreateSession(again, after, "user@example.org"));
}

TEST(AuthSession, CookiesThatDoNotVerifyAreRefused) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    http::Request r;
    http::Response w;
    ASSERT_TRUE(m.CreateSession(w, r, "user@example.org"));
    const std::string good = cookieValue(w);
    // The content is before the dot and the signature after it; the rows below are cut and changed
    // relative to this position.
    auto dot = good.find('.');
    ASSERT_NE(dot, std::string::npos);

    auto flip = [&](std::size_t i) {
        std::string v = good;
        // An 'A' becomes 'B' and any other character 'A', so the result is sure to differ from the
        // good value while its length stays the same.
        v[i] = v[i] == 'A' ? 'B' : 'A';
        return v;
    };
    // Well formed and issued at the current time of the clock, so the secret is the only ground
    // for refusing it.
    auto other = SessionManager("another-secret", clock.fn()).encode(
        {{"user_email", std::string("user@example.org")}, {"logged_in", true}}, kT0);
    ASSERT_TRUE(other);
    struct Row { const char* name; std::string value; };
    const Row rows[] = {
        {"content changed", flip(3)},
        {"last content character changed", flip(dot - 1)},
        {"signature changed", flip(dot + 5)},
        {"signature cut", good.substr(0, good.size() - 1)},
        {"no signature", good.substr(0, dot)},
        {"signature only", good.substr(dot)},
        {"signed under another secret", *other},
        {"garbage", "not-a-session"},
        {"two dots", good + ".x"},
    };
    for (const auto& row : rows) {
        http::Request bad = withCookie(row.value);
        // These checks must come before CreateSession, after which the same request counts as
        // signed in.
        EXPECT_FALSE(m.IsLoggedIn(bad)) << row.name;
        EXPECT_EQ(m.GetUserEmail(bad), std::nullopt) << row.name;
        // A bad cookie is no session, and no obstacle: signing in replaces
        // it, signing out drops it.
        http::Response bw;
        auto created = m.CreateSession(bw, bad, "user@example.org");
        EXPECT_TRUE(created) << row.name;
        EXPECT_EQ(m.GetUserEmail(withCookie(cookieValue(bw))), "user@example.org") << row.name;
        http::Response dw;
        // A second request with the bad cookie, because the sign-in above has changed what the
        // first one sees.
        http::Request bad2 = withCookie(row.value);
        EXPECT_TRUE(m.DestroySession(dw, bad2)) << row.name;
        // A missing header becomes an empty text and fails the check under the row's name.
        EXPECT_NE(dw.headers.get("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos) << row.name;
    }
}

TEST(AuthSession, ValuesAreAcceptedForThirtyDays) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    http::Request r;
    http::Response w;
    ASSERT_TRUE(m.CreateSession(w, r, "user@example.org"));
    const std::string value = cookieValue(w);

    // 30 days of 86400 seconds are 2592000. An age of exactly that is still accepted, one second
    // more is not. This limit is applied when the cookie is read, and is separate from the 7 days
    // of Max-Age told to the browser.
    clock.t = kT0.addSeconds(2592000);
    EXPECT_TRUE(m.IsLoggedIn(withCookie(value)));
    clock.t = kT0.addSeconds(2592001);
    http::Request late = withCookie(value);
    EXPECT_FALSE(m.IsLoggedIn(late));
    http::Response lw;
    EXPECT_TRUE(m.CreateSession(lw, late, "user@example.org")) << "an expired cookie does not block a new sign-in";
}

TEST(AuthSession, SignOutEndsEverySessionOfTheUser) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    // A row holds the generation, the key and the creation time in Unix seconds. Ann starts at 4,
    // so a manager that assumed 0 instead of asking the storage would be noticed.
    std::map<std::string, SessionRow> users = {{"ann@example.org", {4, "k1", 0}}, {"bob@example.org", {0, "k2", 0}}};
    m.setGenerations({[&](const std::string& e) -> Result<SessionRow> {
                          auto it = users.find(e);
                          // An unknown address must be reported as not found, which makes the
                          // cookie no session. Another kind of error would mean that the user
                          // could not be checked.
                          if (it == users.end()) return fail(notFound());
                          return it->second;
                      },
                      [&](const std::string& e) -> Status {
                          ++users[e].generation;
                          return {};
                      }});
    auto signIn = [&](const std::string& email) {
        http::Request r;
        http::Response w;
        EXPECT_TRUE(m.CreateSession(w, r, email));
        return cookieValue(w);
    };
    const std::string phone = signIn("ann@example.org"), laptop = signIn("ann@example.org"),
                      bob = signIn("bob@example.org");
    EXPECT_TRUE(m.IsLoggedIn(withCookie(phone)));

    // Signing out on the laptop ends the phone's session too, not Bob's.
    http::Request out = withCookie(laptop);
    http::Response ow;
    // This raises Ann's generation from 4 to 5. The phone and laptop cookies were issued under 4
    // and no longer match; Bob's row is untouched.
    ASSERT_TRUE(m.DestroySession(ow, out));
    EXPECT_EQ(users["ann@example.org"].generation, 5);
    for (const std::string& c : {phone, laptop}) {
        EXPECT_FALSE(m.IsLoggedIn(withCookie(c)));
        EXPECT_EQ(m.GetUserEmail(withCookie(c)), std::nullopt);
    }
    EXPECT_TRUE(m.IsLoggedIn(withCookie(bob)));
    // A fresh sign-in works again; a deleted user's cookie is no session.
    EXPECT_TRUE(m.IsLoggedIn(withCookie(signIn("ann@example.org"))));
    users.erase("bob@example.org");
    EXPECT_FALSE(m.IsLoggedIn(withCookie(bob)));
    // A cookie signed before sessions were revocable (no generation) counts as none.
    auto old = m.encode({{"user_email", std::string("ann@example.org")}, {"logged_in", true}}, kT0);
    ASSERT_TRUE(old);
    EXPECT_FALSE(m.IsLoggedIn(withCookie(*old)));
}

// A row deleted and made again for the same address starts its generation
// from 0 again, but has another key: no cookie of the old row counts for it.
// A cookie from before rows had keys counts only for a row that existed when
// it was issued.
TEST(AuthSession, ARowMadeAgainForTheAddressTakesNoOldCookie) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    const std::int64_t t0 = kT0.unixSeconds();
    // The row was made 100 seconds before the cookies below are issued, which matters for the one
    // without a key.
    std::map<std::string, SessionRow> users = {{"ann@example.org", {0, "old-key", t0 - 100}}};
    m.setGenerations({[&](const std::string& e) -> Result<SessionRow> {
                          auto it = users.find(e);
                          if (it == users.end()) return fail(notFound());
                          return it->second;
                      },
                      [](const std::string&) -> Status { return {}; }});
    http::Request r;
    http::Response w;
    ASSERT_TRUE(m.CreateSession(w, r, "ann@example.org"));
    const std::string keyed = cookieValue(w);
    // Has a generation but no key, so only the issue time can tell the rows apart. Issued at t0,
    // it counts for the row made at t0 - 100 and not for the one made at t0 + 30, although both
    // have generation 0.
    auto legacy = m.encode({{"user_email", std::string("ann@example.org")}, {"logged_in", true},
                            {"generation", std::string("0")}},
                           kT0);
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(m.IsLoggedIn(withCookie(keyed)));
    EXPECT_TRUE(m.IsLoggedIn(withCookie(*legacy))) << "a cookie of the row that existed keeps working";

    // Late enough for the new row to exist, and far below 30 days, so expiry plays no part in the
    // refusals.
    clock.t = kT0.addSeconds(60);
    users["ann@example.org"] = {0, "new-key", t0 + 30};  // deleted, then made again
    for (const std::string& c : {keyed, *legacy}) {
        EXPECT_FALSE(m.IsLoggedIn(withCookie(c)));
        // A row that does not match is a definite answer, not a failed check.
        EXPECT_FALSE(m.checkUnavailable(withCookie(c)));
    }
    http::Request again;
    http::Response aw;
    ASSERT_TRUE(m.CreateSession(aw, again, "ann@example.org"));
    EXPECT_TRUE(m.IsLoggedIn(withCookie(cookieValue(aw))));
}

// The storage failing while a session is checked is no sign-out: the request
// is not logged in, but is told apart from one that is signed out.
TEST(AuthSession, AUserThatCannotBeCheckedIsNotSignedOut) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    // Both callbacks work on these locals by reference, so the test can fail and restore the
    // storage under the same manager.
    bool down = false;
    int raised = 0;
    m.setGenerations({[&](const std::string&) -> Result<SessionRow> {
                          if (down) return fail("server closed the connection unexpectedly", ErrorKind::Storage);
                          return SessionRow{3, "key", 0};
                      },
                      [&](const std::string&) -> Status {
                          ++raised;
                          return {};
                      }});
    http::Request r;
    http::Response w;
    ASSERT_TRUE(m.CreateSession(w, r, "ann@example.org"));
    const std::string cookie = cookieValue(w);
    down = true;
    EXPECT_FALSE(m.IsLoggedIn(withCookie(cookie)));
    EXPECT_TRUE(m.checkUnavailable(withCookie(cookie)));
    EXPECT_FALSE(m.checkUnavailable(withCookie("")));
    down = false;
    // The same cookie works once the storage answers again: the failure was neither remembered nor
    // taken as the end of the session.
    EXPECT_TRUE(m.IsLoggedIn(withCookie(cookie)));
    EXPECT_FALSE(m.checkUnavailable(withCookie(cookie)));
    // Raising the generation here would have ended the user's sessions on every device.
    EXPECT_EQ(raised, 0);
}

// Issue times at the ends of the 64-bit range are compared, not subtracted.
TEST(AuthSession, ExtremeIssueTimes) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    // Subtracting this from the current time would overflow: 1750000000 plus 2 to the power of 63
    // does not fit in 64 signed bits.
    auto oldest = m.encode({{"logged_in", true}}, Time(std::numeric_limits<std::int64_t>::min(), 0, 0));
    auto newest = m.encode({{"logged_in", true}}, Time(std::numeric_limits<std::int64_t>::max(), 0, 0));
    ASSERT_TRUE(oldest && newest);
    auto o = m.decode(*oldest);
    ASSERT_FALSE(o);
    // The message shows that the cookie was refused for its age and not for its signature.
    EXPECT_EQ(o.error().message(), "session cookie has expired");
    EXPECT_TRUE(m.decode(*newest));
}

TEST(AuthSession, CreateKeepsOtherValuesAndReadsOnlyTypedValues) {
    FixedClock clock;
    SessionManager m(kSecret, clock.fn());
    struct Row {
        const char* name;
        SessionValues values;
        bool loggedIn;
        std::optional<std::string> email;
    };
    // Being logged in takes a logged_in that is the boolean true; the text "true" does not count.
    // The address is given only when that holds and user_email is text, so a session can be logged
    // in without one.
    const Row rows[] = {
        {"both", {{"user_email", std::string("a@b.c")}, {"logged_in", true}}, true, "a@b.c"},
        {"logged_in false", {{"user_email", std::string("a@b.c")}, {"logged_in", false}}, false, std::nullopt},
        {"no address", {{"logged_in", true}}, true, std::nullopt},
        {"address not text", {{"user_email", true}, {"logged_in", true}}, true, std::nullopt},
        {"logged_in not boolean", {{"user_email", std::string("a@b.c")}, {"logged_in", std::string("true")}},
         false, std::nullopt},
        {"empty", {}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        auto v = m.encode(row.values, kT0);
        ASSERT_TRUE(v) << row.name;
        http::Request r = withCookie(*v);
        EXPECT_EQ(m.IsLoggedIn(r), row.loggedIn) << row.name;
        EXPECT_EQ(m.GetUserEmail(r), row.email) << row.name;
    }

    // The text contains characters with a meaning in the cookie, such as the semicolon that ends
    // it and the dot before the signature. They must come back unchanged.
    auto v = m.encode({{"theme", std::string("dark; =&|.")}, {"logged_in", false}}, kT0);
    ASSERT_TRUE(v);
    http::Request r = withCookie(*v);
    http::Response w;
    ASSERT_TRUE(m.CreateSession(w, r, "user@example.org"));
    auto decoded = m.decode(cookieValue(w));
    ASSERT_TRUE(decoded) << decoded.error().message();
    // theme survives, the address is added and logged_in turns from false to true. Equality of the
    // whole map also shows that nothing else is added while no generations are set.
    EXPECT_EQ(*decoded, (SessionValues{{"theme", std::string("dark; =&|.")},
                                       {"user_email", std::string("user@example.org")},
                                       {"logged_in", true}}));
}

TEST(AuthSession, EmptySecretCannotLogAnyoneIn) {
    SessionManager m("");
    http::Request r;
    EXPECT_FALSE(m.IsLoggedIn(r));
    http::Response w;
    auto st = m.CreateSession(w, r, "user@example.org");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "session cookie cannot be signed: the session secret is empty");
    // A failed sign-in must leave the response without a cookie.
    EXPECT_FALSE(w.headers.has("Set-Cookie"));
    // A cookie made under a real secret does not verify either.
    SessionManager real(kSecret);
    http::Request login;
    http::Response lw;
    ASSERT_TRUE(real.CreateSession(lw, login, "user@example.org"));
    EXPECT_FALSE(m.IsLoggedIn(withCookie(cookieValue(lw))));
}

}  // namespace
}  // namespace quillet::auth
