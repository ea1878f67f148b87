// A small tmpfs of its own, mounted while alive, that a test fills so that
// every write on it fails for lack of space, and frees again. Mounting needs
// root (the tests run as root); ok() is false where it was refused.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace quillet::test {

class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes = 2 << 20) {
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Takes every free block: the next write that needs one fails (ENOSPC).
    void fill() {
        const int fd = ::open(file(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<char> block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        // The last partial block too.
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    void free() { std::filesystem::remove(file(".filler")); }

private:
    TempDir dir_;
    bool mounted_ = false;
};

}  // namespace quillet::test
