#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fd.hpp"

namespace quillet {

Result<std::string> readFile(const std::string& path) {
    // Plain POSIX reads: a stream would take a directory, or a read error
    // part-way, for an empty or short file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
    std::string out;
    char chunk[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace quillet
