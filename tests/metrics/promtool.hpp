// Runs Debian's promtool on an exposition text.
#pragma once

#include <string>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::test {

// promtool check metrics on text; returns its exit status, output in *out.
inline int promtoolCheck(const std::string& text, std::string* out) {
    TempDir dir;
    std::string file = dir.write("scrape.txt", text);
    return run({"/bin/sh", "-c", "exec promtool check metrics < '" + file + "' 2>&1"}, out);
}

}  // namespace quillet::test
