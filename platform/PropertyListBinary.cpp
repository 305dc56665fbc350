// The binary form ("bplist00"): a header, the objects, a table of object
// offsets, and a 32-byte trailer that says where the table is and how wide
// its entries and the object references are.
//
// Nothing in the file is trusted: every offset, count, length and reference
// is checked against the bytes before use, with overflow-checked arithmetic.
// Objects may be shared (a DAG) but not cyclic: the references on the path
// from the root are marked, and a reference back into the path refuses the
// file. Sharing could still expand a small file into a huge tree, so the
// decoded size is bounded too.

#include "platform/PropertyListReaders.h"

#include <bit>
#include <cstring>
#include <limits>

namespace platform::plist::detail {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

// Each decoded object costs this much plus its payload bytes; the total may
// not pass kMaxFileSize, which is about what the largest XML file we accept
// could hold. It stops a DAG of shared references from expanding without end.
constexpr std::uint64_t kObjectCost = 8;
constexpr std::uint64_t kDecodeBudget = kMaxFileSize;

enum Marker : unsigned {
  kSimple = 0x0,
  kInteger = 0x1,
  kReal = 0x2,
  kDate = 0x3,
  kData = 0x4,
  kAsciiString = 0x5,
  kUtf16String = 0x6,
  kArray = 0xA,
  kDict = 0xD,
};

class BinaryReader {
public:
  explicit BinaryReader(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  std::optional<Value> read();

private:
  bool readTrailer();
  std::uint64_t be(std::uint64_t pos, unsigned width) const;
  bool fits(std::uint64_t pos, std::uint64_t count, std::uint64_t unit) const;
  bool charge(std::uint64_t payload);
  bool objectOffset(std::uint64_t ref, std::uint64_t& offset) const;
  bool length(std::uint64_t& pos, unsigned info, std::uint64_t& out) const;
  bool decode(std::uint64_t ref, std::size_t depth, Value& out);
  bool decodeScalar(unsigned type, unsigned info, std::uint64_t pos, Value& out);
  bool decodeInteger(unsigned info, std::uint64_t pos, Value& out) const;
  bool decodeKey(std::uint64_t ref, std::string& out);
  bool decodeString(unsigned type, std::uint64_t pos, std::uint64_t count, std::string& out) const;
  bool decodeArray(std::uint64_t pos, std::uint64_t count, std::size_t depth, Value& out);
  bool decodeDict(std::uint64_t pos, std::uint64_t count, std::size_t depth, Value& out);
  bool childRef(std::uint64_t pos, std::uint64_t& ref) const;

  const unsigned char* data_;
  std::uint64_t size_;
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t offsetTable_ = 0;  // also where the object area ends
  std::uint64_t spent_ = 0;
  std::vector<std::uint8_t> onPath_;
};

/// Big-endian unsigned integer of `width` (1..8) bytes; the caller checked
/// that they lie inside the file.
std::uint64_t BinaryReader::be(std::uint64_t pos, unsigned width) const {
  const unsigned char* p = data_ + pos;
  // Writers use widths 1, 2, 4 and 8; those are read in one go, as they
  // are read for every reference and offset.
  if constexpr (std::endian::native == std::endian::little) {
    switch (width) {
    case 1: return p[0];
    case 2: return static_cast<std::uint64_t>(p[0]) << 8 | p[1];
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    case 8: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: break;
    }
  }
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

/// True when `count` items of `unit` bytes from `pos` end inside the object area.
bool BinaryReader::fits(std::uint64_t pos, std::uint64_t count, std::uint64_t unit) const {
  std::uint64_t bytes, end;
  if (__builtin_mul_overflow(count, unit, &bytes) || __builtin_add_overflow(pos, bytes, &end)) return false;
  return end <= offsetTable_;
}

bool BinaryReader::charge(std::uint64_t payload) {
  // Callers checked that the payload lies in the file: the sum cannot overflow.
  spent_ += kObjectCost + payload;
  return spent_ <= kDecodeBudget;
}

bool BinaryReader::readTrailer() {
  if (size_ < kHeaderSize + 1 + kTrailerSize) return false;
  std::uint64_t t = size_ - kTrailerSize;
  offsetWidth_ = data_[t + 6];
  refWidth_ = data_[t + 7];
  objectCount_ = be(t + 8, 8);
  topObject_ = be(t + 16, 8);
  offsetTable_ = be(t + 24, 8);
  if (offsetWidth_ < 1 || offsetWidth_ > 8 || refWidth_ < 1 || refWidth_ > 8) return false;
  if (objectCount_ == 0 || topObject_ >= objectCount_) return false;
  if (offsetTable_ < kHeaderSize + 1 || offsetTable_ > t) return false;
  std::uint64_t tableBytes;
  if (__builtin_mul_overflow(objectCount_, offsetWidth_, &tableBytes)) return false;
  return tableBytes <= t - offsetTable_;
}

bool BinaryReader::objectOffset(std::uint64_t ref, std::uint64_t& offset) const {
  if (ref >= objectCount_) return false;
  offset = be(offsetTable_ + ref * offsetWidth_, offsetWidth_);
  return offset >= kHeaderSize && offset < offsetTable_;
}

/// The length in the low nibble of a marker, or, for 0xF, in the integer
/// object that follows it; `pos` moves past what was read.
bool BinaryReader::length(std::uint64_t& pos, unsigned info, std::uint64_t& out) const {
  if (info != 0xF) {
    out = info;
    return true;
  }
  if (!fits(pos, 1, 1)) return false;
  unsigned marker = data_[pos];
  if ((marker >> 4) != kInteger || (marker & 0xF) > 3) return false;
  unsigned width = 1u << (marker & 0xF);
  if (!fits(pos + 1, width, 1)) return false;
  out = be(pos + 1, width);
  pos += 1 + width;
  return out <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool BinaryReader::childRef(std::uint64_t pos, std::uint64_t& ref) const {
  ref = be(pos, refWidth_);
  return ref < objectCount_;
}

bool BinaryReader::decode(std::uint64_t ref, std::size_t depth, Value& out) {
  std::uint64_t pos;
  if (!objectOffset(ref, pos)) return false;
  unsigned type = data_[pos] >> 4, info = data_[pos] & 0xF;
  ++pos;
  if (type != kArray && type != kDict) return decodeScalar(type, info, pos, out);

  // A container pays for its slots up front, before they are allocated.
  std::uint64_t count;
  if (!length(pos, info, count) || !fits(pos, count, refWidth_) || !charge(count * kObjectCost)) return false;
  if (depth >= kMaxDepth || onPath_[ref]) return false;
  onPath_[ref] = 1;
  bool ok = type == kArray ? decodeArray(pos, count, depth + 1, out) : decodeDict(pos, count, depth + 1, out);
  onPath_[ref] = 0;
  return ok;
}

bool BinaryReader::decodeScalar(unsigned type, unsigned info, std::uint64_t pos, Value& out) {
  std::uint64_t count = 0;
  switch (type) {
  case kSimple:
    // 0x00 (null) and 0x0F (fill) have no place in a property-list tree.
    if (info != 0x8 && info != 0x9) return false;
    out = info == 0x9;
    return charge(0);
  case kInteger: return charge(0) && decodeInteger(info, pos, out);
  case kReal:
    if (info == 2 && fits(pos, 4, 1)) {
      out = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(be(pos, 4))));
    } else if (info == 3 && fits(pos, 8, 1)) {
      out = std::bit_cast<double>(be(pos, 8));
    } else {
      return false;
    }
    return charge(0);
  case kDate:
    if (info != 3 || !fits(pos, 8, 1)) return false;
    out = Date{std::bit_cast<double>(be(pos, 8))};
    return charge(0);
  case kData:
    if (!length(pos, info, count) || !fits(pos, count, 1) || !charge(count)) return false;
    out.storage().emplace<Data>(data_ + pos, data_ + pos + count);
    return true;
  case kAsciiString:
  case kUtf16String:
    if (!length(pos, info, count) || !charge(count)) return false;
    return decodeString(type, pos, count, out.storage().emplace<std::string>());
  default:
    // UIDs, sets, ordered sets and the reserved markers are not read.
    return false;
  }
}

bool BinaryReader::decodeInteger(unsigned info, std::uint64_t pos, Value& out) const {
  if (info <= 3) {
    unsigned width = 1u << info;
    if (!fits(pos, width, 1)) return false;
    // Widths below 8 are unsigned; 8 bytes hold a two's-complement value.
    out = static_cast<std::int64_t>(be(pos, width));
    return true;
  }
  // 16 bytes are written for values past INT64_MAX; only those that still
  // fit (high half zero) are read.
  if (info != 4 || !fits(pos, 16, 1) || be(pos, 8) != 0) return false;
  std::uint64_t low = be(pos + 8, 8);
  if (low > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = static_cast<std::int64_t>(low);
  return true;
}

/// A dictionary key: a string, read straight into its place.
bool BinaryReader::decodeKey(std::uint64_t ref, std::string& out) {
  std::uint64_t pos, count;
  if (!objectOffset(ref, pos)) return false;
  unsigned type = data_[pos] >> 4, info = data_[pos] & 0xF;
  ++pos;
  if (type != kAsciiString && type != kUtf16String) return false;
  return length(pos, info, count) && charge(count) && decodeString(type, pos, count, out);
}

bool BinaryReader::decodeString(unsigned type, std::uint64_t pos, std::uint64_t count, std::string& text) const {
  if (type == kAsciiString) {
    if (!fits(pos, count, 1)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (data_[pos + i] >= 0x80) return false;
    }
    text.assign(reinterpret_cast<const char*>(data_ + pos), count);
    return true;
  }
  if (!fits(pos, count, 2)) return false;
  text.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t unit = static_cast<std::uint32_t>(be(pos + 2 * i, 2));
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == count) return false;
      std::uint32_t low = static_cast<std::uint32_t>(be(pos + 2 * ++i, 2));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(text, unit);
  }
  return true;
}

bool BinaryReader::decodeArray(std::uint64_t pos, std::uint64_t count, std::size_t depth, Value& out) {
  if (!fits(pos, count, refWidth_)) return false;
  Array& items = out.storage().emplace<Array>(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t ref;
    if (!childRef(pos + i * refWidth_, ref) || !decode(ref, depth, items[i])) return false;
  }
  return true;
}

bool BinaryReader::decodeDict(std::uint64_t pos, std::uint64_t count, std::size_t depth, Value& out) {
  // All the key references come first, then all the value references.
  if (!fits(pos, count, 2ull * refWidth_)) return false;
  std::vector<Dictionary::Entry> entries(count);
  std::uint64_t valuesPos = pos + count * refWidth_;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t keyRef, valueRef;
    if (!childRef(pos + i * refWidth_, keyRef) || !decodeKey(keyRef, entries[i].first)) return false;
    if (!childRef(valuesPos + i * refWidth_, valueRef) || !decode(valueRef, depth, entries[i].second)) return false;
  }
  out = Dictionary(std::move(entries));
  return true;
}

std::optional<Value> BinaryReader::read() {
  if (!readTrailer()) return std::nullopt;
  onPath_.assign(objectCount_, 0);
  Value root;
  if (!decode(topObject_, 0, root)) return std::nullopt;
  return root;
}

}  // namespace

namespace {
std::optional<Value> parseBinary(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, kHeaderSize) != "bplist00") return std::nullopt;
  return BinaryReader(bytes).read();
}

}  // namespace

bool readBinary(std::string_view bytes, Handler& handler) {
  std::optional<Value> root = parseBinary(bytes);
  return root && visit(*root, handler);
}

}  // namespace platform::plist::detail
