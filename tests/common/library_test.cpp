#include "common/library.hpp"

#include <string.h>

#include <gtest/gtest.h>

namespace quillet {
namespace {

// The C library is there wherever the service runs; the table is typed from
// <string.h> as the real tables are typed from their libraries' headers.
#define LIBC_FUNCTIONS(X) X(strlen)
struct LibcApi {
    LIBC_FUNCTIONS(QUILLET_LIBRARY_FIELD)
};

TEST(LibraryTest, OpensAndCallsThroughTheTable) {
    auto api = loadLibrary<LibcApi>("libc.so.6", [](const Library& l, LibcApi& a) {
        LIBC_FUNCTIONS(QUILLET_LIBRARY_RESOLVE)
        return Status{};
    });
    ASSERT_TRUE(api.has_value()) << api.error().message();
    EXPECT_EQ(api->strlen("quillet"), 7u);
}

// What start-up or the first call reports when the package is not installed
// or is another version: the library and, where it is one, the function.
TEST(LibraryTest, AMissingLibraryOrFunctionIsAClearError) {
    auto missing = Library::open("libquillet-absent.so.9");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message().starts_with("cannot load libquillet-absent.so.9: ")) << missing.error().message();

    auto lib = Library::open("libc.so.6");
    ASSERT_TRUE(lib.has_value()) << lib.error().message();
    auto none = lib->symbol("quillet_no_such_function");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().message().starts_with("cannot load libc.so.6: no function quillet_no_such_function"))
        << none.error().message();
}

}  // namespace
}  // namespace quillet
