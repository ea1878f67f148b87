/*
 * Makes a uniquely named folder under the system's temporary path, fills it on request and deletes
 * the whole tree when the object is destroyed.
 */
#include "support/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "common/file.hpp"

namespace quillet::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillet-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so tmpl has to be a mutable string and names the
    // real folder after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p.string();
}

std::string readFile(const std::string& path) { return quillet::readFile(path).value_or(std::string()); }

}  // namespace quillet::test
