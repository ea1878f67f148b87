/*
 * Covers reading a whole file into a string, with errors that name the failing step and the path,
 * and a descriptor owner that closes on scope exit. The descriptor test keeps the raw number
 * beside its owner and asks the kernel through fcntl whether it is still open.
 */
#include "common/file.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "common/fd.hpp"
#include "support/tempdir.hpp"

namespace quillet {
namespace {

TEST(ReadFile, WholeFileOrANamedFailure) {
    test::TempDir dir;
    std::string big(100000, 'x');
    // A NUL as the last byte would be lost if the length were taken as for a C string.
    big[99999] = '\0';
    const std::string path = dir.write("f", big);
    auto text = readFile(path);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, big);

    auto missing = readFile(path + ".none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + path + ".none: No such file or directory");
    // A directory opens but does not read: never an empty file.
    auto folder = readFile(dir.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "read " + dir.path().string() + ": Is a directory");
}

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        EXPECT_GE(::fcntl(raw, F_GETFD), 0);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    { UniqueFd d(kept); EXPECT_EQ(d.release(), kept); }
    // release() gave up ownership, so the end of d's scope left the descriptor open and the test
    // closes it itself.
    EXPECT_GE(::fcntl(kept, F_GETFD), 0);
    ::close(kept);
}

}  // namespace
}  // namespace quillet
