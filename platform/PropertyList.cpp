// The entry point of the property-list reader: the tree's views and its
// builder, the choice of reader from the first bytes, and reading a file
// whole.

#include "platform/PropertyList.h"

#include "platform/Files.h"
#include "platform/PropertyListReaders.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace platform::plist {

namespace {

/// keepLastOfEachKey - Sorts [first, last) by `keyOf(entry)`, stably, and of
/// each run of equal keys keeps only the last: what a dictionary does with
/// keys that a file repeats. Returns the new end; what lies past it is left
/// over.
template <typename Iterator, typename KeyOf>
Iterator keepLastOfEachKey(Iterator first, Iterator last, KeyOf keyOf) {
  using Entry = typename std::iterator_traits<Iterator>::value_type;
  std::stable_sort(first, last, [&](const Entry& a, const Entry& b) { return keyOf(a) < keyOf(b); });
  // From the back, unique keeps the first it meets of a run: the last one.
  const auto sameKey = [&](const Entry& a, const Entry& b) { return keyOf(a) == keyOf(b); };
  const Iterator kept =
      std::unique(std::make_reverse_iterator(last), std::make_reverse_iterator(first), sameKey).base();
  return std::move(kept, last, first);
}

}  // namespace

std::optional<Value> Dictionary::find(std::string_view key) const {
  std::size_t low = 0, high = size_;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    if (keyAt(middle) < key)
      low = middle + 1;
    else
      high = middle;
  }
  if (low == size_ || keyAt(low) != key) return std::nullopt;
  return Value(store_, first_ + 2 * low + 1);
}

Tree::Tree() : store_(std::make_unique<detail::Store>()) {
  store_->nodes.push_back(detail::Node{Kind::Dictionary, 0, 0});
}

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

std::string_view dropByteOrderMark(std::string_view bytes) {
  for (std::string_view bom :
       {std::string_view("\xEF\xBB\xBF"), std::string_view("\xFF\xFE"), std::string_view("\xFE\xFF")}) {
    if (bytes.substr(0, bom.size()) == bom) return bytes.substr(bom.size());
  }
  return bytes;
}

}  // namespace

Format detectFormat(std::string_view bytes) {
  if (bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic) return Format::Binary;
  // NUL bytes are skipped too, so that UTF-16 XML without a byte-order mark
  // ("\0<" or "<\0") is still seen as XML; the text form has no use for NUL.
  for (char c : dropByteOrderMark(bytes)) {
    if (c == '<') return Format::Xml;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0') break;
  }
  return Format::OldText;
}

namespace {

/// The reader's own error; "" when the handler stopped it.
Result<void> readAny(std::string_view bytes, Handler& handler) {
  if (bytes.size() > kMaxFileSize) return Error{"larger than " + std::to_string(kMaxFileSize) + " bytes"};
  switch (detectFormat(bytes)) {
    case Format::Binary:
      return detail::readBinary(bytes, handler);
    case Format::Xml:
      return detail::readXml(bytes, handler);
    case Format::OldText:
      return detail::readText(bytes, handler);
  }
  return Error{"unknown form"};
}

}  // namespace

Result<void> read(std::string_view bytes, Handler& handler) {
  Result<void> done = readAny(bytes, handler);
  if (!done && done.error().message.empty()) return Error{"stopped"};
  return done;
}

using detail::Node;

// Within the limits every text's size fits a node's 32 bits.
static_assert(MaxTextBytes(kMaxFileSize) <= UINT32_MAX);

TreeBuilder::TreeBuilder(std::size_t fileSize)
    : store_(std::make_unique<detail::Store>()),
      maxValues_(MaxValues(fileSize)),
      maxTextBytes_(MaxTextBytes(fileSize)) {}

// One key or value more, with `textBytes` bytes of text or data; false, the
// limit noted, when that passes one.
bool TreeBuilder::count(std::size_t textBytes) {
  if (++values_ > maxValues_) {
    overLimit_ = "more than " + std::to_string(maxValues_) +
                 " keys and values (one per 4 bytes of the file, at least 65536)";
    return false;
  }
  if (textBytes > maxTextBytes_ - store_->bytes.size()) {
    overLimit_ = "more than " + std::to_string(maxTextBytes_) +
                 " bytes of text and data (twice the file, at least 1 MB)";
    return false;
  }
  return true;
}

// A value goes where the innermost open container waits for it: after its
// key in a dictionary. The one value outside any container is the root.
bool TreeBuilder::place(Node node) {
  if (frames_.empty()) {
    if (root_) return false;
    root_ = node;
    return true;
  }
  Frame& open = frames_.back();
  if (!open.dictionary) {
    items_.push_back(node);
    return true;
  }
  if (!open.keyWaiting) return false;
  open.keyWaiting = false;
  entries_.back().value = node;
  return true;
}

Node TreeBuilder::text(Kind kind, std::string_view bytes) {
  Node node{kind, static_cast<std::uint32_t>(bytes.size()), store_->bytes.size()};
  store_->bytes.append(bytes);
  return node;
}

std::string_view TreeBuilder::keyOf(const Entry& entry) const {
  return std::string_view(store_->bytes.data() + entry.key.bits, entry.key.size);
}

bool TreeBuilder::beginArray() {
  if (root_ || !count(0)) return false;
  frames_.push_back(Frame{false, items_.size()});
  return true;
}

bool TreeBuilder::beginDictionary() {
  if (root_ || !count(0)) return false;
  frames_.push_back(Frame{true, entries_.size()});
  return true;
}

bool TreeBuilder::key(std::string_view key) {
  if (frames_.empty() || !frames_.back().dictionary || frames_.back().keyWaiting) return false;
  if (!count(key.size())) return false;
  entries_.push_back(Entry{text(Kind::String, key), Node{}});
  frames_.back().keyWaiting = true;
  return true;
}

bool TreeBuilder::endContainer() {
  if (frames_.empty() || frames_.back().keyWaiting) return false;
  const Frame frame = frames_.back();
  frames_.pop_back();
  std::vector<Node>& nodes = store_->nodes;
  Node container{frame.dictionary ? Kind::Dictionary : Kind::Array, 0, nodes.size()};
  if (frame.dictionary) {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(frame.start);
    const auto kept = keepLastOfEachKey(first, entries_.end(), [this](const Entry& e) { return keyOf(e); });
    for (auto entry = first; entry != kept; ++entry) {
      nodes.push_back(entry->key);
      nodes.push_back(entry->value);
    }
    container.size = static_cast<std::uint32_t>(kept - first);
    entries_.resize(frame.start);
  } else {
    nodes.insert(nodes.end(), items_.begin() + static_cast<std::ptrdiff_t>(frame.start), items_.end());
    container.size = static_cast<std::uint32_t>(items_.size() - frame.start);
    items_.resize(frame.start);
  }
  return place(container);
}

bool TreeBuilder::string(std::string_view text) { return count(text.size()) && place(this->text(Kind::String, text)); }

bool TreeBuilder::integer(std::int64_t value) {
  return count(0) && place(Node{Kind::Integer, 0, static_cast<std::uint64_t>(value)});
}

bool TreeBuilder::real(double value) {
  return count(0) && place(Node{Kind::Real, 0, std::bit_cast<std::uint64_t>(value)});
}

bool TreeBuilder::boolean(bool value) { return count(0) && place(Node{Kind::Boolean, 0, value ? 1u : 0u}); }

bool TreeBuilder::date(Date value) {
  return count(0) && place(Node{Kind::Date, 0, std::bit_cast<std::uint64_t>(value.secondsSinceReference)});
}

bool TreeBuilder::data(std::span<const std::uint8_t> bytes) {
  return count(bytes.size()) &&
         place(text(Kind::Data, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::optional<Tree> TreeBuilder::take() {
  if (!root_ || !frames_.empty()) return std::nullopt;
  store_->nodes.push_back(*root_);
  root_.reset();
  return Tree(std::exchange(store_, std::make_unique<detail::Store>()));
}

Result<Tree> parse(std::string_view bytes) {
  TreeBuilder builder(bytes.size());
  // Room for a schedule's nodes (about one per 8 bytes in every form) and
  // texts, made once: grown step by step, each step copies the store into
  // pages that the heap may have handed back since the last tick
  // (bench/TickBench.cpp, BM_Tick_Text/1000: 2.4 ms grown, 0.5 ms reserved).
  builder.store_->nodes.reserve(std::min(bytes.size() / 8, builder.maxValues_));
  builder.store_->bytes.reserve(bytes.size());
  const Result<void> read = readAny(bytes, builder);
  if (!read) {
    if (!builder.overLimit().empty()) return Error{builder.overLimit()};
    return read.error();
  }
  std::optional<Tree> tree = builder.take();
  if (!tree) return Error{"no value"};
  return std::move(*tree);
}

namespace detail {

void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace detail

Result<Tree> readDictionaryFile(const std::string& path) {
  // Regular files only: a device or FIFO planted as the schedule is no schedule.
  Result<std::string> file = readFile(path, kMaxFileSize, FileKind::Regular);
  if (!file) {
    const int code = file.error().code;
    if (code == EINVAL) return Error{"not a regular file", code};
    if (code == EFBIG) return Error{"larger than " + std::to_string(kMaxFileSize) + " bytes", code};
    return Error{std::strerror(code), code};
  }
  Result<Tree> tree = parse(std::move(*file));
  if (!tree) return tree.error();
  if (!tree->root().dictionary()) return Error{"the root is not a dictionary"};
  return tree;
}

}  // namespace platform::plist
