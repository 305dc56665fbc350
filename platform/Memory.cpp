#include "platform/Memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>

namespace platform {
namespace {

class PageMemory final : public std::pmr::memory_resource {
private:
  static std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
  }

  static std::size_t wholePages(std::size_t bytes) {
    const std::size_t page = pageSize();
    if (bytes == 0) return page;
    if (bytes > SIZE_MAX - page) throw std::bad_alloc();
    return (bytes + page - 1) / page * page;
  }

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (alignment > pageSize()) throw std::bad_alloc();
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    flags |= MAP_POPULATE;
#endif
    void* pages = ::mmap(nullptr, wholePages(bytes), PROT_READ | PROT_WRITE, flags, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    return pages;
  }

  void do_deallocate(void* pages, std::size_t bytes, std::size_t) override { ::munmap(pages, wholePages(bytes)); }

  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

std::pmr::memory_resource& pageMemory() {
  static PageMemory memory;
  return memory;
}

}  // namespace platform
