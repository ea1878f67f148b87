// Runs Debian's promtool on an exposition text.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::test {

// promtool check metrics on text; returns its exit status, output in *out.
inline int promtoolCheck(const std::string& text, std::string* out) {
    TempDir dir;
    std::string file = dir.write("scrape.txt", text);
    return run({"/bin/sh", "-c", "exec promtool check metrics < '" + file + "' 2>&1"}, out);
}

// The value of one series ("name{labels}" exactly as exposed), -1 if absent.
inline double sample(const std::string& exposition, const std::string& series) {
    std::string key = "\n" + series + " ";
    auto at = ("\n" + exposition).find(key);
    if (at == std::string::npos) return -1;
    return std::stod(exposition.substr(at + key.size() - 1));
}

}  // namespace quillet::test
