// Memory for big, short-lived buffers: the schedule of one tick.
//
// On many virtual machines each first touch of a fresh page traps into the
// hypervisor and costs far more than the work done on the page. Buffers from
// pageMemory() arrive with every page already in place (one system call for
// the whole range), and go back to the system at once when released, so an
// idle process does not keep the peak of its last tick.
#pragma once

#include <memory_resource>

namespace platform {

/// pageMemory - A resource that maps whole pages for every allocation,
/// touched in advance where the system can, and unmaps them at
/// deallocation. Throws std::bad_alloc when the system has no memory, as
/// operator new does.
/// Notes: every allocation costs at least one page and a system call; meant
/// as the upstream of a std::pmr::monotonic_buffer_resource or for single
/// large buffers. Safe from any thread.
std::pmr::memory_resource& pageMemory();

}  // namespace platform
