// A copy of the service's executable laid out as an installation keeps it:
// bin/quillet with its config.yaml beside it. Only for test targets that
// define QUILLET_EXE (the build's executable).
#pragma once

#include <filesystem>

namespace quillet::test {

#ifdef QUILLET_EXE
// Copies the executable to root/bin/quillet and returns that path.
inline std::filesystem::path installExecutable(const std::filesystem::path& root) {
    const auto bin = root / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(QUILLET_EXE, bin / "quillet");
    return bin / "quillet";
}
#endif

// root/web points at the source tree's templates and assets; the service
// finds them through its working directory.
inline void linkWebAssets(const std::filesystem::path& root) {
    std::filesystem::create_directory_symlink(std::filesystem::path(QUILLET_SOURCE_DIR) / "web", root / "web");
}

}  // namespace quillet::test
