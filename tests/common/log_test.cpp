// The process log's level filter: lines below the level are dropped, the
// text of the others is unchanged, fatal lines are never filtered.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "support/tempdir.hpp"

namespace quillet {
namespace {

// Standard error redirected into a file while alive.
class StderrToFile {
public:
    // Flushes first so that text buffered earlier goes to the old destination, then keeps a
    // duplicate of descriptor 2 to put back later. O_TRUNC empties the file, which lets successive
    // cases reuse one path.
    explicit StderrToFile(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile() { restore(); }
    // Restores standard error before reading, so buffered text has reached the file. Lines logged
    // after this call go to the old destination.
    std::string text() {
        restore();
        return test::readFile(path_);
    }

private:
    // The flush has to come before dup2, or buffered lines would miss the file. Setting saved_ to
    // -1 makes a second call do nothing, as when the destructor runs after text().
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

TEST(Log, LevelChoosesLinesAndLeavesTheirText) {
    test::TempDir dir;
    struct Case {
        log::Level level;
        std::string want;
    };
    const Case cases[] = {
        {log::Level::Debug, "d\ni 1\nw\ne\n"},
        {log::Level::Info, "i 1\nw\ne\n"},
        {log::Level::Warn, "w\ne\n"},
        {log::Level::Error, "e\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.level));
        StderrToFile cap(dir.file("err.txt"));
        log::setLevel(c.level);
        log::debug("d");
        log::info("i {}", 1);
        log::warn("w");
        log::error("e");
        // The level outlives the case, so it is put back before an assertion can leave the test
        // early.
        log::setLevel(log::Level::Info);
        std::string got;
        std::string text = cap.text();
        // Drop the 20-character date and time prefix of each line.
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find('\n', pos);
            ASSERT_NE(end, std::string::npos);
            ASSERT_GT(end - pos, 20u) << text;
            got += text.substr(pos + 20, end - pos - 20) + "\n";
            pos = end + 1;
        }
        EXPECT_EQ(got, c.want);
    }
}

// Nothing in a line's text can start another line or steer a terminal:
// every non-printing character is written as an escape, printable text
// (any script) as it is.
TEST(Log, EscapesEveryNonPrintingCharacter) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"plain", "GET /login 1.2ms", "GET /login 1.2ms"},
        {"line feed and return", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"other C0 and DEL", std::string("a\x1b[2Jb\x7f\x00", 8), "a\\x1b[2Jb\\x7f\\x00"},
        {"NEL", "a\u0085b", "a\\u0085b"},
        {"C1 CSI", "a\u009bb", "a\\u009bb"},
        {"line separator", "a\u2028b", "a\\u2028b"},
        {"paragraph separator", "a\u2029b", "a\\u2029b"},
        {"bidi override and isolate", "a\u202eb\u2066c", "a\\u202eb\\u2066c"},
        {"zero-width and byte order mark", "a\u200bb\ufeffc", "a\\u200bb\\ufeffc"},
        {"soft hyphen", "a\u00adb", "a\\u00adb"},
        {"invalid UTF-8 bytes", "a\x9b\xc3" "b\xff", "a\\x9b\\xc3b\\xff"},
        {"printable non-ASCII", "Grüße 日本 😀 \u00a0", "Grüße 日本 😀 \u00a0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StderrToFile cap(dir.file("err.txt"));
        log::write(c.text);
        std::string text = cap.text();
        ASSERT_GT(text.size(), 21u);
        EXPECT_EQ(text.substr(20), c.want + "\n");
    }
}

// A line that carries a peer's megabytes is cut, at a character boundary.
TEST(Log, LongLineIsCut) {
    test::TempDir dir;
    StderrToFile cap(dir.file("err.txt"));
    log::info("answer: {}", std::string(20 << 20, 'x'));
    std::string text = cap.text();
    EXPECT_LT(text.size(), 8300u);
    EXPECT_NE(text.find("more bytes]\n"), std::string::npos);
}

TEST(Log, ParseLevel) {
    EXPECT_EQ(log::parseLevel("debug"), log::Level::Debug);
    EXPECT_EQ(log::parseLevel("Info"), log::Level::Info);
    EXPECT_EQ(log::parseLevel("WARN"), log::Level::Warn);
    EXPECT_EQ(log::parseLevel("error"), log::Level::Error);
    // Case is ignored, but only the whole name counts: longer forms, abbreviations and a leading
    // blank are refused.
    for (const char* bad : {"", "warning", "information", "err", " info"}) {
        EXPECT_EQ(log::parseLevel(bad), std::nullopt) << bad;
    }
}

// The statement runs in a child process, so neither the exit with status 1 nor the changed level
// touches the other tests.
TEST(LogDeathTest, FatalIsWrittenAtAnyLevel) {
    EXPECT_EXIT(
        {
            log::setLevel(log::Level::Error);
            log::fatal("Failed to {}", "start");
        },
        ::testing::ExitedWithCode(1), "Failed to start");
}

}  // namespace
}  // namespace quillet
