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
    ::munmap(p, wholePages(bytes));
  }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource& transientMemory() {
  static TransientMemory memory;
  return memory;
}

}  // namespace platform
