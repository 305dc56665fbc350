// Hand-made binary property lists, for tests that need files no writer
// would produce: each object's bytes are given as they lie in the file, and
// the trailer can be corrupted field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

/// bigEndian(0x0102, 3) => "\x00\x01\x02".
inline std::string bigEndian(std::uint64_t v, unsigned width) {
  std::string out(width, '\0');
  for (unsigned i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

/// A marker byte of `type` for `count` items, with the count in an integer
/// object after it when it does not fit the low nibble.
inline std::string marker(unsigned type, std::uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>(type << 4 | count));
  return std::string(1, static_cast<char>(type << 4 | 0xF)) + "\x13" + bigEndian(count, 8);
}

/// An ASCII string object.
inline std::string ascii(std::string_view s) { return marker(0x5, s.size()) + std::string(s); }

/// Object references of `width` bytes each.
inline std::string refs(const std::vector<std::uint64_t>& list, unsigned width = 1) {
  std::string out;
  for (std::uint64_t r : list) out += bigEndian(r, width);
  return out;
}

/// An array object of the given object references.
inline std::string arrayOf(const std::vector<std::uint64_t>& items, unsigned width = 1) {
  return marker(0xA, items.size()) + refs(items, width);
}

/// A dictionary object: all key references, then all value references.
inline std::string dictOf(const std::vector<std::uint64_t>& keys, const std::vector<std::uint64_t>& values) {
  return marker(0xD, keys.size()) + refs(keys) + refs(values);
}

/// A binary property list laid out as writers do: header, objects, offset
/// table, trailer. Tests corrupt the result to reach each check.
struct BinaryPlist {
  std::vector<std::string> objects;
  unsigned refWidth = 1;
  unsigned offsetWidth = 1;
  std::uint64_t top = 0;

  std::string bytes() const {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& o : objects) {
      offsets.push_back(out.size());
      out += o;
    }
    std::uint64_t table = out.size();
    for (std::uint64_t o : offsets) out += bigEndian(o, offsetWidth);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetWidth);
    out += static_cast<char>(refWidth);
    return out + bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
  }
};

// Where the trailer fields lie, counted back from the end of the file.
inline constexpr std::size_t kOffsetWidthAt = 26, kRefWidthAt = 25, kCountAt = 24, kTopAt = 16, kTableAt = 8;

/// `bytes` with `with` written over it, `fromEnd` bytes before its end.
inline std::string patched(std::string bytes, std::size_t fromEnd, std::string_view with) {
  bytes.replace(bytes.size() - fromEnd, with.size(), with);
  return bytes;
}

/// `depth` arrays, each holding the next, the innermost empty; under a root
/// dictionary { Jobs = ... } when `underJobs`.
inline std::string NestedArraysBinary(std::size_t depth, bool underJobs = false) {
  BinaryPlist b{{}, 4, 4, 0};
  const std::uint64_t first = underJobs ? 2 : 0;
  if (underJobs) b.objects = {marker(0xD, 1) + refs({1}, 4) + refs({2}, 4), ascii("Jobs")};
  for (std::size_t i = 0; i + 1 < depth; ++i) b.objects.push_back(arrayOf({first + i + 1}, 4));
  b.objects.push_back(arrayOf({}));
  return b.bytes();
}

}  // namespace testing_support
