// Arbitrary bytes into the property-list reader. The first bytes pick the
// form, so the seeds of each form lead the fuzzer into all three readers.
// Every tree that comes back is walked whole, so that a half-built or
// dangling value would show up under the sanitizers. Every refusal must
// carry a reason.

#include "platform/PropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plist = platform::plist;

namespace {

/// Visits every value without recursion; traps on what a reader must never
/// produce (nesting past kMaxDepth, unsorted or repeated keys).
void walk(plist::Value root) {
  std::vector<std::pair<plist::Value, std::size_t>> pending{{root, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (const plist::Array items = value.array()) {
      if (depth >= plist::kMaxDepth) std::abort();
      for (plist::Value item : items) pending.push_back({item, depth + 1});
    } else if (const plist::Dictionary dict = value.dictionary()) {
      if (depth >= plist::kMaxDepth) std::abort();
      std::optional<std::string_view> previous;
      for (const auto& [key, item] : dict) {
        if (previous && !(*previous < key)) std::abort();
        const std::optional<plist::Value> found = dict.find(key);
        if (!found || found->kind() != item.kind()) std::abort();
        previous = key;
        pending.push_back({item, depth + 1});
      }
    } else if (const std::optional<std::string_view> text = value.string()) {
      volatile std::size_t sink = text->size();
      (void)sink;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const platform::Result<plist::Tree> tree = plist::parse(std::move(bytes));
  if (tree) {
    walk(tree->root());
  } else if (tree.error().message.empty()) {
    std::abort();  // every refusal says why
  }
  return 0;
}
