// Memory for short-lived buffers that may be big: the schedule of one tick.
//
// On many virtual machines each first touch of a fresh page traps into the
// hypervisor and costs far more than the work done on the page. Big buffers
// from transientMemory() arrive with every page already in place (one system
// call for the whole range; from 2 MB up in huge pages where the system has
// them), and go back to the system at once when released, so an idle process
// does not keep the peak of its last tick. Small ones come from the ordinary
// heap, whose pages stay and are reused without any system call.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace platform {

/// Allocations of at least this many bytes are whole pages of their own.
inline constexpr std::size_t kTransientPageThreshold = 64 * 1024;

/// transientMemory - A resource for buffers that live a moment: from
/// kTransientPageThreshold bytes up, whole pages mapped for the allocation
/// (touched in advance where the system can) and unmapped at deallocation;
/// below it, the ordinary heap. Throws std::bad_alloc when the system has no
/// memory, as operator new does.
/// Notes: meant as the upstream of a std::pmr::monotonic_buffer_resource or
/// for single large buffers. An allocation of 2 MB or more may stay resident
/// rounded up to whole 2 MB while it lives. Safe from any thread.
std::pmr::memory_resource& transientMemory();

}  // namespace platform
