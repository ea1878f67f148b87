// Runs a stretch of a test in another working directory: the service and
// the classifier find files relative to it.
#pragma once

#include <filesystem>

namespace quillet::test {

class WorkingDir {
public:
    explicit WorkingDir(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(p);
    }
    ~WorkingDir() { std::filesystem::current_path(old_); }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

private:
    std::filesystem::path old_;
};

}  // namespace quillet::test
