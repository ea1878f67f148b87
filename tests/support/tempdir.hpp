// A temporary folder removed with its contents when the object goes away.
#pragma once

#include <filesystem>
#include <string>

namespace quillet::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // Writes a file below the folder and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// The file's bytes, or "" when it cannot be read (logs of a peer that never
// started).
std::string readFile(const std::string& path);

}  // namespace quillet::test
