// The heap of the process: how much freed memory it keeps, and handing it
// back to the system. Both are process-wide and never fail; where the C
// library offers neither, they do nothing.
#pragma once

#include <cstddef>

namespace platform {

/// keepFreedMemory - Lets the heap keep up to `bytes` of freed memory at its
/// top for reuse, rather than handing it back to the system as soon as it is
/// freed; blocks of up to `bytes` come from the heap too, so that they are
/// kept as well. Process-wide; does nothing where the C library cannot.
void keepFreedMemory(std::size_t bytes);

/// releaseFreeMemory - Hands the heap's free pages back to the system, so
/// that a process that freed a big working set returns to its own size.
/// Notes: costs a walk of the heap; meant after an occasional big job, not
/// after every small one. Does nothing where the C library cannot.
void releaseFreeMemory();

}  // namespace platform
