/*
 * Caps glibc's malloc arenas by core count, and does nothing when the environment already names a
 * cap.
 */
#include "common/memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <thread>

namespace quillet {

void limitMallocArenas() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "arena_max") != nullptr) return;
    // hardware_concurrency() may return 0 when the count is unknown; the cap is then 2.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    ::mallopt(M_ARENA_MAX, static_cast<int>(2 * cores));
}

}  // namespace quillet
