// Arbitrary bytes into the property-list reader. The first bytes pick the
// form, so the seeds of each form lead the fuzzer into all three readers.
// Every tree that comes back is walked whole, so that a half-built or
// dangling value would show up under the sanitizers. XML is also read in
// pieces and must give the same events.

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
void walk(const plist::Value& root) {
  std::vector<std::pair<const plist::Value*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (const plist::Array* items = value->array()) {
      if (depth >= plist::kMaxDepth) std::abort();
      for (const plist::Value& item : *items) pending.push_back({&item, depth + 1});
    } else if (const plist::Dictionary* dict = value->dictionary()) {
      if (depth >= plist::kMaxDepth) std::abort();
      const std::string* previous = nullptr;
      for (const auto& [key, item] : *dict) {
        if (previous && !(*previous < key)) std::abort();
        if (dict->find(key) != &item) std::abort();
        previous = &key;
        pending.push_back({&item, depth + 1});
      }
    } else if (const std::string* text = value->string()) {
      volatile std::size_t sink = text->size();
      (void)sink;
    }
  }
}

/// Every event written down, texts with their lengths.
class Transcript final : public plist::Handler {
public:
  std::string text;

  bool beginArray() override { return note('['); }
  bool beginDictionary() override { return note('{'); }
  bool endContainer() override { return note('}'); }
  bool key(std::string_view key) override { return note('k', key); }
  bool string(std::string_view value) override { return note('s', value); }
  bool integer(std::int64_t value) override { return note('i', std::to_string(value)); }
  bool real(double value) override { return note('r', std::to_string(value)); }
  bool boolean(bool value) override { return note(value ? 't' : 'f'); }
  bool date(plist::Date value) override { return note('d', std::to_string(value.secondsSinceReference)); }
  bool data(std::span<const std::uint8_t> bytes) override {
    return note('b', std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

private:
  bool note(char kind, std::string_view value = {}) {
    text += kind;
    text += std::to_string(value.size()) + ':';
    text += value;
    return true;
  }
};

/// XML read in pieces of a size picked from the input itself must give the
/// events of the bytes read whole, wherever the pieces end.
void checkPieces(std::string_view bytes) {
  Transcript whole, pieces;
  const bool wholeRead = plist::read(bytes, whole);
  const std::size_t pieceSize = bytes.empty() ? 1 : 1 + static_cast<unsigned char>(bytes.back()) % 61;
  const bool piecesRead = plist::readXmlPieces(plist::bytePieces(bytes, pieceSize), pieces);
  if (piecesRead != wholeRead || (wholeRead && pieces.text != whole.text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (std::optional<plist::Value> root = plist::parse(bytes)) walk(*root);
  if (plist::detectFormat(bytes) == plist::Format::Xml) checkPieces(bytes);
  return 0;
}
