// The binary form ("bplist00"): a header, the objects, a table of object
// offsets, and a 32-byte trailer that says where the table is and how wide
// its entries and the object references are.
//
// Nothing in the file is trusted: every offset, count, length and reference
// is checked against the bytes before use, with overflow-checked arithmetic.
// Objects may be shared (a DAG) but not cyclic: the references on the path
// from the root are marked, and a reference back into the path refuses the
// file. Sharing can expand a small file into a huge stream of events; the
// handler that builds the tree counts what it holds and stops the read.
//
// The reader walks the objects from the top one and hands each to the
// handler as it reaches it; no tree is built. ASCII strings, keys and data
// are handed as views into the file itself; only UTF-16 strings need
// decoding, into one buffer that every string reuses, so the common path
// makes no allocation per value.

#include "platform/PropertyListReaders.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace platform::plist::detail {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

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

/// Hands the objects of one file to a handler, depth first from the top
/// object. Every call that finds a fault, or whose handler call returns
/// false, returns false, and the read ends there.
class BinaryReader {
public:
  BinaryReader(std::string_view bytes, Handler& handler)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()), handler_(handler) {}

  Result<void> read();

private:
  bool readTrailer();
  std::uint64_t be(std::uint64_t pos, unsigned width) const;
  bool fits(std::uint64_t pos, std::uint64_t count, std::uint64_t unit) const;
  bool fail(const char* why);
  bool objectOffset(std::uint64_t ref, std::uint64_t& offset);
  bool length(std::uint64_t& pos, unsigned info, std::uint64_t& out);
  bool childRef(std::uint64_t pos, std::uint64_t& ref);
  bool emit(std::uint64_t ref, std::size_t depth);
  bool emitScalar(unsigned type, unsigned info, std::uint64_t pos);
  bool emitArray(std::uint64_t pos, std::uint64_t count, std::size_t depth);
  bool emitDict(std::uint64_t pos, std::uint64_t count, std::size_t depth);
  bool emitKey(std::uint64_t ref);
  bool decodeInteger(unsigned info, std::uint64_t pos, std::int64_t& out);
  bool decodeString(unsigned type, std::uint64_t pos, std::uint64_t count, std::string_view& out);
  bool decodeUtf16(std::uint64_t pos, std::uint64_t count, std::string_view& out);

  const unsigned char* data_;
  std::uint64_t size_;
  Handler& handler_;
  unsigned offsetWidth_ = 0;
  unsigned refWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t offsetTable_ = 0;  // also where the object area ends
  std::string why_;                // empty when the handler stopped the read
  std::vector<std::uint8_t> onPath_;
  // UTF-16 strings are decoded here; a view of it lives for one handler call.
  std::string scratch_;
};

/// Big-endian unsigned integer of `width` (1..8) bytes; the caller checked
/// that they lie inside the file.
std::uint64_t BinaryReader::be(std::uint64_t pos, unsigned width) const {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | data_[pos + i];
  return v;
}

/// True when `count` items of `unit` bytes from `pos` end inside the object area.
bool BinaryReader::fits(std::uint64_t pos, std::uint64_t count, std::uint64_t unit) const {
  std::uint64_t bytes, end;
  if (__builtin_mul_overflow(count, unit, &bytes) || __builtin_add_overflow(pos, bytes, &end)) return false;
  return end <= offsetTable_;
}

/// Notes the first fault; always false.
bool BinaryReader::fail(const char* why) {
  if (why_.empty()) why_ = std::string("binary: ") + why;
  return false;
}

bool BinaryReader::readTrailer() {
  if (size_ < kHeaderSize + 1 + kTrailerSize) return fail("shorter than a header and a trailer");
  std::uint64_t t = size_ - kTrailerSize;
  offsetWidth_ = data_[t + 6];
  refWidth_ = data_[t + 7];
  objectCount_ = be(t + 8, 8);
  topObject_ = be(t + 16, 8);
  offsetTable_ = be(t + 24, 8);
  if (offsetWidth_ < 1 || offsetWidth_ > 8) return fail("offset width not 1 to 8");
  if (refWidth_ < 1 || refWidth_ > 8) return fail("reference width not 1 to 8");
  if (objectCount_ == 0) return fail("no objects");
  if (topObject_ >= objectCount_) return fail("top object out of range");
  if (offsetTable_ < kHeaderSize + 1) return fail("offset table inside the header");
  if (offsetTable_ > t) return fail("offset table past the end of the file");
  std::uint64_t tableBytes;
  if (__builtin_mul_overflow(objectCount_, offsetWidth_, &tableBytes) || tableBytes > t - offsetTable_)
    return fail("offset table runs into the trailer");
  return true;
}

bool BinaryReader::objectOffset(std::uint64_t ref, std::uint64_t& offset) {
  if (ref >= objectCount_) return fail("object reference out of range");
  offset = be(offsetTable_ + ref * offsetWidth_, offsetWidth_);
  return (offset >= kHeaderSize && offset < offsetTable_) || fail("object offset outside the object area");
}

/// The length in the low nibble of a marker, or, for 0xF, in the integer
/// object that follows it; `pos` moves past what was read.
bool BinaryReader::length(std::uint64_t& pos, unsigned info, std::uint64_t& out) {
  if (info != 0xF) {
    out = info;
    return true;
  }
  if (!fits(pos, 1, 1)) return fail("length past the objects");
  unsigned marker = data_[pos];
  if ((marker >> 4) != kInteger || (marker & 0xF) > 3) return fail("length not an integer");
  unsigned width = 1u << (marker & 0xF);
  if (!fits(pos + 1, width, 1)) return fail("length past the objects");
  out = be(pos + 1, width);
  pos += 1 + width;
  return out <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) || fail("negative length");
}

bool BinaryReader::childRef(std::uint64_t pos, std::uint64_t& ref) {
  ref = be(pos, refWidth_);
  return ref < objectCount_ || fail("object reference out of range");
}

/// The object `ref`, whole: a shared object is walked again at each place
/// that refers to it, and charged again each time.
bool BinaryReader::emit(std::uint64_t ref, std::size_t depth) {
  std::uint64_t pos = 0;
  if (!objectOffset(ref, pos)) return false;
  unsigned type = data_[pos] >> 4, info = data_[pos] & 0xF;
  ++pos;
  if (type != kArray && type != kDict) return emitScalar(type, info, pos);

  std::uint64_t count = 0;
  if (!length(pos, info, count)) return false;
  if (!fits(pos, count, refWidth_)) return fail("container past the objects");
  if (depth >= kMaxDepth) return fail("nested deeper than 512");
  if (onPath_[ref]) return fail("an object contains itself");
  onPath_[ref] = 1;
  bool ok = type == kArray ? emitArray(pos, count, depth + 1) : emitDict(pos, count, depth + 1);
  onPath_[ref] = 0;
  return ok;
}

bool BinaryReader::emitScalar(unsigned type, unsigned info, std::uint64_t pos) {
  std::uint64_t count = 0;
  switch (type) {
    case kSimple:
      // 0x00 (null) and 0x0F (fill) have no place in a property list.
      if (info != 0x8 && info != 0x9) return fail("null or fill object");
      return handler_.boolean(info == 0x9);
    case kInteger: {
      std::int64_t value = 0;
      return decodeInteger(info, pos, value) && handler_.integer(value);
    }
    case kReal:
      if (info == 2 && fits(pos, 4, 1)) {
        float single = std::bit_cast<float>(static_cast<std::uint32_t>(be(pos, 4)));
        return handler_.real(static_cast<double>(single));
      }
      if (info == 3 && fits(pos, 8, 1)) return handler_.real(std::bit_cast<double>(be(pos, 8)));
      return fail("real not of 4 or 8 bytes");
    case kDate:
      if (info != 3 || !fits(pos, 8, 1)) return fail("date not of 8 bytes");
      return handler_.date(Date{std::bit_cast<double>(be(pos, 8))});
    case kData:
      if (!length(pos, info, count)) return false;
      if (!fits(pos, count, 1)) return fail("data past the objects");
      return handler_.data(std::span<const std::uint8_t>(data_ + pos, count));
    case kAsciiString:
    case kUtf16String: {
      std::string_view text;
      if (!length(pos, info, count) || !decodeString(type, pos, count, text)) return false;
      return handler_.string(text);
    }
    default:
      // UIDs, sets, ordered sets and the reserved markers are not read.
      return fail("object type not read (UID, set or reserved)");
  }
}

bool BinaryReader::decodeInteger(unsigned info, std::uint64_t pos, std::int64_t& out) {
  if (info <= 3) {
    unsigned width = 1u << info;
    if (!fits(pos, width, 1)) return fail("integer past the objects");
    // Widths below 8 are unsigned; 8 bytes hold a two's-complement value.
    out = static_cast<std::int64_t>(be(pos, width));
    return true;
  }
  // 16 bytes hold a two's-complement 128-bit value, written for values past
  // INT64_MAX and, sign-extended, for some negative ones. Only those that fit
  // 64 bits signed are read: the high half is the low half's sign extension.
  if (info != 4 || !fits(pos, 16, 1)) return fail("integer not of 1, 2, 4, 8 or 16 bytes");
  const std::uint64_t high = be(pos, 8);
  const auto low = static_cast<std::int64_t>(be(pos + 8, 8));
  if (high != (low < 0 ? ~std::uint64_t{0} : 0)) return fail("integer past the 64-bit range");
  out = low;
  return true;
}

/// A dictionary key: a string, charged like any string object.
bool BinaryReader::emitKey(std::uint64_t ref) {
  std::uint64_t pos = 0, count = 0;
  if (!objectOffset(ref, pos)) return false;
  unsigned type = data_[pos] >> 4, info = data_[pos] & 0xF;
  ++pos;
  if (type != kAsciiString && type != kUtf16String) return fail("dictionary key not a string");
  std::string_view key;
  return length(pos, info, count) && decodeString(type, pos, count, key) && handler_.key(key);
}

/// True when none of the `count` bytes at `p` has its high bit set.
bool isAscii(const unsigned char* p, std::uint64_t count) {
  return std::all_of(p, p + count, [](unsigned char c) { return c < 0x80; });
}

/// The text of a string object: ASCII is already UTF-8 and is viewed in the
/// file; UTF-16 is decoded into scratch_, valid until the next string.
bool BinaryReader::decodeString(unsigned type, std::uint64_t pos, std::uint64_t count, std::string_view& text) {
  if (type == kAsciiString) {
    if (!fits(pos, count, 1)) return fail("string past the objects");
    if (!isAscii(data_ + pos, count)) return fail("non-ASCII byte in an ASCII string");
    text = std::string_view(reinterpret_cast<const char*>(data_ + pos), count);
    return true;
  }
  return decodeUtf16(pos, count, text);
}

bool BinaryReader::decodeUtf16(std::uint64_t pos, std::uint64_t count, std::string_view& text) {
  if (!fits(pos, count, 2)) return fail("string past the objects");
  scratch_.clear();
  scratch_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t unit = static_cast<std::uint32_t>(be(pos + 2 * i, 2));
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("unpaired UTF-16 surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 == count) return fail("unpaired UTF-16 surrogate");
      std::uint32_t low = static_cast<std::uint32_t>(be(pos + 2 * ++i, 2));
      if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired UTF-16 surrogate");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(scratch_, unit);
  }
  text = scratch_;
  return true;
}

bool BinaryReader::emitArray(std::uint64_t pos, std::uint64_t count, std::size_t depth) {
  if (!handler_.beginArray()) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t ref;
    if (!childRef(pos + i * refWidth_, ref) || !emit(ref, depth)) return false;
  }
  return handler_.endContainer();
}

bool BinaryReader::emitDict(std::uint64_t pos, std::uint64_t count, std::size_t depth) {
  // All the key references come first, then all the value references; the
  // pairs go out in that order, repeated keys and all.
  if (!fits(pos, count, 2ull * refWidth_)) return fail("container past the objects");
  if (!handler_.beginDictionary()) return false;
  std::uint64_t valuesPos = pos + count * refWidth_;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t keyRef, valueRef;
    if (!childRef(pos + i * refWidth_, keyRef) || !emitKey(keyRef)) return false;
    if (!childRef(valuesPos + i * refWidth_, valueRef) || !emit(valueRef, depth)) return false;
  }
  return handler_.endContainer();
}

Result<void> BinaryReader::read() {
  if (readTrailer()) {
    onPath_.assign(objectCount_, 0);
    if (emit(topObject_, 0)) return {};
  }
  return Error{why_};
}

}  // namespace

Result<void> readBinary(std::string_view bytes, Handler& handler) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, kHeaderSize) != "bplist00") return Error{"binary: no header"};
  return BinaryReader(bytes, handler).read();
}

}  // namespace platform::plist::detail
