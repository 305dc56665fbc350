#include "platform/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace platform {
namespace {

class TransientMemory final : public std::pmr::memory_resource {
private:
  static std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
  }

  static std::size_t wholePages(std::size_t bytes) {
    const std::size_t page = pageSize();
    if (bytes > SIZE_MAX - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
  }

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (bytes < kTransientPageThreshold) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    if (alignment > pageSize()) throw std::bad_alloc();
    if (bytes >= kHugePage) return hugeRegion(bytes);
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* pages = ::mmap(nullptr, wholePages(bytes), PROT_READ | PROT_WRITE, flags, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return pages;
  }

  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    if (bytes < kTransientPageThreshold) return std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    ::munmap(p, bytes >= kHugePage ? wholeHugePages(bytes) : wholePages(bytes));
  }

  // A region of several megabytes: where the system has huge pages, each
  // 2 MB of it is one page, which costs one fault instead of 512. The region
  // is aligned to them and rounded up to whole ones, so that all of it can be
  // huge; the rounding stays under half of the region.
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  static std::size_t wholeHugePages(std::size_t bytes) {
    if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
  }

  static void* hugeRegion(std::size_t bytes) {
    const std::size_t length = wholeHugePages(bytes);
    // Map a huge page more than needed, then give back the ends that do not
    // fall on the alignment.
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) ::munmap(mapped, aligned - start);
    if (const std::size_t tail = start + kHugePage - aligned; tail > 0)
      ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    void* region = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
    ::madvise(region, length, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    // Older systems refuse the advice; their pages then come at first touch.
    ::madvise(region, wholePages(bytes), MADV_POPULATE_WRITE);
#endif
    return region;
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource& transientMemory() {
  static TransientMemory memory;
  return memory;
}

}  // namespace platform
