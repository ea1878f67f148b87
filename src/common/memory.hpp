// Process-wide settings of the C library's allocator.
#pragma once

namespace quillet {

// Bounds glibc's malloc arenas to two per core, unless the operator chose
// a bound (MALLOC_ARENA_MAX or GLIBC_TUNABLES). Call once at start, before
// other threads.
//
// Each thread that allocates gets an arena of its own while there are
// fewer than eight per core; a cycle that runs a thousand mailboxes at once
// makes that many. What those arenas keep after their threads end (the top
// of each heap, pages that a small surviving piece holds) stays resident,
// about 10 MB with a thousand mailboxes. The run threads mostly wait on the
// network, so two arenas per core are not contended.
void limitMallocArenas();

}  // namespace quillet
