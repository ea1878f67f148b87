// The connection under every session: descriptor numbers past FD_SETSIZE,
// running out of descriptors, and the readers of raw server bytes fed in
// every split.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "imap/session.hpp"
#include "imap/stream.hpp"
#include "imap_test_helpers.hpp"
#include "support/process.hpp"

namespace quillet::imap {
namespace {

using testing::DovecotTest;
using testing::simpleMessage;

// Feeds `input` in pieces of `step` bytes (the last one shorter).
template <class Feed>
void inPieces(const std::string& input, std::size_t step, Feed&& feed) {
    // substr cuts the last piece to what is left. A step of 0 would never end, which is why the
    // loops over steps start at 1; an empty input calls feed not once.
    for (std::size_t i = 0; i < input.size(); i += step) feed(std::string_view(input).substr(i, step));
}

// Streamed body bytes are left out of the count, while their announcement and the line around them
// stay in. The streaming row has 37 bytes, 5 of them body, so 32 count; with streaming off the
// same bytes count in full.
TEST(ResponseMeter, CountsLinesAndLiteralsButNotStreamedBodiesInAnySplit) {
    struct Case {
        std::string name, input;
        bool streamBodies;
        std::size_t counted;  // bytes that count against the bound
    } cases[] = {
        {"plain lines", "* OK hello\r\n* 3 EXISTS\r\n", false, 24},
        {"a literal counts", "* 1 FETCH (ENVELOPE (NIL {5}\r\nabcde NIL))\r\n", false, 43},
        {"a body literal while streaming", "* 1 FETCH (UID 1 BODY[] {5}\r\nab\r\nd)\r\n", true, 32},
        {"a body literal when not streaming", "* 1 FETCH (UID 1 BODY[] {5}\r\nab\r\nd)\r\n", false, 37},
        {"with origin, non-sync and literal8", "* 1 FETCH (BODY[]<0> {3+}\r\nxyz BINARY[1] ~{2}\r\nqq)\r\n", true,
         47},
        {"a literal's bytes are not read as a line", "* 1 FETCH (BODY[] {6}\r\n{9}\r\n\r\n)\r\n", true, 27},
        {"braces inside a line", "* OK {5} not at the end\r\n", false, 25},
        {"a subject named BODY[] is no body", "* 1 FETCH (ENVELOPE (NIL \"x NOBODY[] \" {2}\r\nab))\r\n", true,
         50},
    };
    for (const auto& c : cases) {
        // Runs from single bytes to the whole input at once, so a line end, an announcement or a
        // literal gets cut at many places and the meter has to carry its state from one feed to
        // the next.
        for (std::size_t step = 1; step <= c.input.size(); ++step) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
            detail::ResponseMeter m;
            m.streamBodies(c.streamBodies);
            // Far above the length of the inputs, so a refusal here could not come from the byte
            // bound.
            m.restart(1 << 20);
            inPieces(c.input, step, [&](std::string_view p) { EXPECT_TRUE(m.feed(p)); });
            // In the row whose literal holds "{9}", the 6 literal bytes are "{9}", CR, LF and CR.
            // The 23 bytes before them and the remaining LF, ")", CR and LF make 27; reading the
            // "{9}" as an announcement would swallow the rest.
            EXPECT_EQ(m.counted(), c.counted);
        }
    }
}

TEST(ResponseMeter, RefusesPastTheBoundAndALiteralThatCannotFit) {
    detail::ResponseMeter m;
    m.restart(10);
    EXPECT_TRUE(m.feed("* OK 12\r\n"));  // 9 bytes
    // The tenth byte: reaching the bound exactly is still accepted, and the "y" after it is the
    // first byte too many.
    EXPECT_TRUE(m.feed("x"));
    EXPECT_FALSE(m.feed("y"));
    // The announcement alone is refused: its size is never handed on.
    m.restart(100);
    // The leading line break ends the line that "x" and "y" left open, so the FETCH is seen as a
    // response of its own.
    EXPECT_FALSE(m.feed("\r\n* 1 FETCH (ENVELOPE (NIL {4000000000}\r\n"));
    // A restart keeps the position: still inside the literal, which streams.
    detail::ResponseMeter body;
    body.streamBodies(true);
    body.restart(100);
    EXPECT_TRUE(body.feed("* 1 FETCH (BODY[] {4000000000}\r\n"));
    body.restart(100);
    // 1000 bytes pass a bound of 100 because they still belong to the announced literal. Had the
    // restart forgotten the position, they would be counted as line bytes and refused.
    EXPECT_TRUE(body.feed(std::string(1000, '\n')));
    EXPECT_EQ(body.counted(), 0u);
}

// What libetpan would build is bounded as its parser will see the bytes:
// nesting counts only outside quoted strings, literals and status text,
// elements count over all the responses of one command.
TEST(ResponseMeter, BoundsNestingAndElementsAsTheParserSeesThem) {
    const auto open = [](int n) { return std::string(static_cast<std::size_t>(n), '('); };
    const auto close = [](int n) { return std::string(static_cast<std::size_t>(n), ')'); };
    // The rows are built from the constants, so they keep testing the exact edge when a limit is
    // changed.
    const int deepest = detail::kMaxResponseDepth;
    const std::string flood = [] {
        std::string out;
        // "*" and "EXISTS" count three each, "1" one.
        for (std::size_t i = 0; i < detail::kMaxCommandElements / 7; ++i) out += "* 1 EXISTS\r\n";
        return out;
    }();
    // "*" and "SEARCH" take 6 elements and each number 1, so the bound minus 6 is the most that
    // fits.
    const auto search = [](std::size_t numbers) {
        std::string out = "* SEARCH";
        out.reserve(numbers * 2 + 10);
        for (std::size_t i = 0; i < numbers; ++i) out += " 1";
        return out + "\r\n";
    };
    // Leaves out the blank before the first flag, as the list follows its opening parenthesis
    // directly.
    const auto flags = [](std::size_t n) {
        std::string out;
        out.reserve(n * 3);
        for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "\\a" : " \\a";
        return out;
    };
    // The parenthesis before BODYSTRUCTURE is itself one level. That is why the deepest accepted
    // row opens deepest - 1 more and closes deepest, while opening deepest more is one too many.
    struct Case {
        std::string name, input;
        bool accepted;
    } cases[] = {
        {"at the deepest", "* 1 FETCH (BODYSTRUCTURE " + open(deepest - 1) + close(deepest) + "\r\n", true},
        {"one deeper", "* 1 FETCH (BODYSTRUCTURE " + open(deepest) + "\r\n", false},
        {"each line nests afresh", "* 1 FETCH " + open(deepest) + "\r\n* 2 FETCH " + open(deepest) + "\r\n", true},
        {"closing does not go below zero", "* X " + close(50) + open(deepest) + "\r\n", true},
        {"in a quoted string", "* 1 FETCH (ENVELOPE (NIL \"" + open(500) + "\"))\r\n", true},
        {"past an escaped quote", "* 1 FETCH (ENVELOPE (NIL \"a\\\"" + open(500) + "\"))\r\n", true},
        {"in a literal", "* 1 FETCH (ENVELOPE (NIL {500}\r\n" + open(500) + "))\r\n", true},
        {"nesting goes on after a literal",
         "* 1 FETCH (X {3}\r\nabc " + open(deepest / 2) + " {2}\r\nab " + open(deepest / 2) + "\r\n", false},
        {"a literal's announcement inside a quoted string is no literal",
         "* 1 FETCH (X \"{5}\r\n" + open(deepest + 1) + "\r\n", false},
        {"status text", "* OK " + open(500) + "\r\na1 NO [ALERT] " + open(500) + "\r\n+ " + open(500) + "\r\n", true},
        {"status text ending in an announcement", "* OK [ALERT] see {5}\r\n(((((\r\n", false},
        {"a continuation ending in an announcement", "+ {5}\r\n", false},
        {"data, not status, after the first word", "* OKAY " + open(deepest + 1) + "\r\n", false},
        {"an EXISTS flood at the bound", flood, true},
        {"one line more", flood + "* 1 EXISTS\r\n", false},
        {"a SEARCH at the bound", search(detail::kMaxCommandElements - 6), true},
        {"one number more", search(detail::kMaxCommandElements - 5), false},
        // "* FLAGS (" is eight; each flag three.
        {"atoms count three times", "* FLAGS (" + flags((detail::kMaxCommandElements - 8) / 3) + ")\r\n", true},
        {"one atom more", "* FLAGS (" + flags((detail::kMaxCommandElements - 8) / 3 + 1) + ")\r\n", false},
    };
    for (const auto& c : cases) {
        // The long ones in a few splits only: each split costs a pass.
        std::vector<std::size_t> steps{1, 2, 3, 7, 64, 8192};
        // Trying all steps costs about the square of the length: 2000 bytes mean up to 4 million
        // bytes fed, 100000 would mean 10 billion.
        if (c.input.size() < 2000) {
            steps.clear();
            for (std::size_t step = 1; step <= c.input.size(); ++step) steps.push_back(step);
        } else if (c.input.size() > 100000) {
            steps = {8192};
        }
        for (std::size_t step : steps) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
            detail::ResponseMeter m;
            m.restart(64 << 20);
            bool ok = true;
            // feed stands first so that it is called for the later pieces too; with ok in front,
            // the && would skip them after a refusal. One refusal in a pass is enough to make ok
            // false.
            inPieces(c.input, step, [&](std::string_view p) { ok = m.feed(p) && ok; });
            EXPECT_EQ(ok, c.accepted);
        }
    }
    // The element count is per command: a restart (the next command's
    // write) starts it afresh, and a refusal stays.
    detail::ResponseMeter m;
    m.restart(64 << 20);
    EXPECT_TRUE(m.feed(flood));
    m.restart(64 << 20);
    EXPECT_TRUE(m.feed(flood));
    // No restart lies between this flood and the one before, so their elements add up and pass the
    // bound.
    EXPECT_FALSE(m.feed(flood));
    m.restart(64 << 20);
    // Even a short harmless line after a restart is refused: a meter that has refused on elements
    // is finished for good.
    EXPECT_FALSE(m.feed("* OK\r\n"));
}

TEST(TaggedReplyReader, FindsStatusAndCodeOfTheTaggedAnswerInAnySplit) {
    // An empty status stands for "no finished answer with this tag", an empty code for an answer
    // without brackets.
    struct Case {
        std::string name, input, status, code;
    } cases[] = {
        {"plain OK", "* SEARCH 1 2\r\n7 OK done\r\n", "OK", ""},
        {"code", "7 NO [BADCHARSET] no such charset\r\n", "NO", "BADCHARSET"},
        {"code with list, lower case", "7 no [badcharset (UTF-8)] nope\r\n", "NO", "BADCHARSET"},
        {"status only", "7 BAD\r\n", "BAD", ""},
        {"another tag", "17 NO [X] a\r\n", "", ""},
        {"untagged look-alike", "* 7 NO [X] a\r\n", "", ""},
        {"last tagged line wins", "7 NO [A] a\r\n7 OK [B] b\r\n", "OK", "B"},
        {"line without CR", "7 NO [TRYCREATE] x\n", "NO", "TRYCREATE"},
        {"unfinished line", "7 NO [TRYCREATE] x", "", ""},
    };
    for (const auto& c : cases) {
        for (std::size_t step = 1; step <= c.input.size(); ++step) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(step));
            detail::TaggedReplyReader r;
            // The tag must match as a whole first word: "17" does not match "7", nor does a "7"
            // that follows "* ".
            inPieces(c.input, step, [&](std::string_view p) { r.feed(p, "7"); });
            // Status and code appear once the line feed has arrived, and a later tagged line
            // replaces both. They are given in upper case, and the code is its first word, so
            // "[badcharset (UTF-8)]" yields BADCHARSET.
            EXPECT_EQ(r.status(), c.status);
            EXPECT_EQ(r.code(), c.code);
        }
    }
}

// Descriptors that fill the table up to a number, closed at the end.
class Filler {
public:
    ~Filler() {
        for (int fd : fds_) ::close(fd);
    }
    // Opens descriptors until the next one would be at least `number`.
    void upTo(int number) {
        // open returns the lowest free number, so the gaps below are filled before the numbers
        // climb. For 1032 the loop ends once it holds 1031, and the next descriptor opened is at
        // least 1032.
        while (true) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Running into the open-file limit ends the filling silently; the caller has to check
            // the number it gets, as the test below does.
            if (fd < 0) return;
            fds_.push_back(fd);
            if (fd + 1 >= number) return;
        }
    }
    // Opens descriptors until none is left.
    void all() {
        while (true) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // The failed open is the goal here: it shows that the process has no descriptor left
            // to hand out.
            if (fd < 0) return;
            fds_.push_back(fd);
        }
    }

private:
    std::vector<int> fds_;
};

class StreamTest : public DovecotTest {};

// select() cannot watch a descriptor of FD_SETSIZE or more, as its fd_set has no bit for it. Both
// kinds of connection have to get through connect, login and fetch on such numbers.
TEST_F(StreamTest, SessionsWorkOnDescriptorsPastFdSetSize) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    const rlimit saved = lim;
    // The filler goes up to FD_SETSIZE + 8; the rest of the 64 is room for the descriptors of the
    // sessions themselves.
    if (lim.rlim_max < FD_SETSIZE + 64) GTEST_SKIP() << "hard open-file limit below " << FD_SETSIZE + 64;
    // Raising the soft limit up to the hard one needs no privilege.
    lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    dovecot.append("alice", simpleMessage("far up"));
    {
        // The inner block closes the filler's descriptors before the old limit is put back.
        Filler filler;
        filler.upTo(FD_SETSIZE + 8);
        for (bool tls : {true, false}) {
            SCOPED_TRACE(tls ? "implicit TLS" : "STARTTLS");
            auto c = client(tls);
            // The upper end is 2^32 - 1, the largest UID there can be, so the range covers the
            // whole folder.
            auto r = c->FetchBatch("INBOX", 1, 4294967295u, 10);
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_EQ(r->size(), 1u);
            EXPECT_EQ((*r)[0].Subject, "far up");
            ASSERT_TRUE(c->Execute([](Session& s) -> Status {
                // Without this the test could pass on low numbers and prove nothing. It is an
                // EXPECT because an ASSERT returns void, which a lambda returning Status does not
                // allow.
                EXPECT_GE(s.connection()->fd(), FD_SETSIZE);
                return {};
            }));
        }
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Runs f in a child process whose standard error is silenced (the
// sanitizers' own checks need descriptors and complain when none is left)
// and returns what it wrote.
template <class F>
std::string inChild(F&& f) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    // The child has its own copy of the descriptor table, so f can use it up without harm to the
    // test runner. It leaves by _exit, which skips exit handlers and the flushing of stdio buffers
    // inherited from the parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, 2);
        // Test assertions made in the child would not reach the parent's results, so f has to put
        // what it saw into the text.
        std::string text = f();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // The end of input comes only once the parent's own write end is closed too, hence the close
    // above. Reading goes before waitpid, as a child with more text than the pipe holds would
    // block while the parent waited for it.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status is not looked at; a child that died early shows as a missing text, which the
    // caller's comparison catches.
    return text;
}

TEST(Descriptors, NoneLeftFailsTheConnectWithAClearErrorAndTheNextOneWorks) {
    const int port = test::freePort();
    std::string got = inChild([&] {
        // Made while descriptors are still available, so it is Connect that meets the shortage.
        // The address is numeric and needs no lookup through files.
        auto c = NewClient(Config{"127.0.0.1", port, "u", "p", true, {}}, testing::kShort);
        std::string first;
        {
            // The block ends before the second Connect, and with it the filler gives its
            // descriptors back.
            Filler filler;
            filler.all();
            auto r = c->Connect();
            first = r ? std::string("connected") : r.error().message();
        }
        // With descriptors again, the same Client dials (nothing listens).
        auto again = c->Connect();
        // One line per attempt, so that a single comparison in the parent covers both.
        return first + "\n" + (again ? std::string("connected") : again.error().message());
    });
    // The first attempt stops at creating the socket; the second gets as far as the port and is
    // refused there, which shows that the Client kept nothing from the failure.
    EXPECT_EQ(got, "failed to connect: dial tcp 127.0.0.1:" + std::to_string(port) +
                       ": socket: too many open files\nfailed to connect: dial tcp 127.0.0.1:" + std::to_string(port) +
                       ": connection refused");
}

}  // namespace
}  // namespace quillet::imap
