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
  store_->nodes.push_back(detail::Node{Kind::Dictionary, false, 0, 0});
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

// Within the budget every text's size fits a node's 32 bits.
static_assert(TreeBudget(kMaxFileSize) <= UINT32_MAX);

// A node is held twice: while its container is open it waits in the
// builder, then it is stored, and the waiting room keeps its size.
constexpr std::size_t kNodeCost = 2 * sizeof(Node);

TreeBuilder::TreeBuilder(std::size_t budget) : store_(std::make_unique<detail::Store>()), budget_(budget) {}

// A value goes where the innermost open container waits for it: after its
// key in a dictionary. The one value outside any container is the root.
bool TreeBuilder::place(Node node) {
  if (!charge(kNodeCost)) return false;
  if (frames_.empty()) {
    if (root_) return false;
    root_ = node;
    return true;
  }
  const Frame& open = frames_.back();
  if (open.dictionary && (pending_.size() - open.start) % 2 == 0) return false;
  pending_.push_back(node);
  return true;
}

// A text that the reader found whole in the file is kept as where it lies.
Node TreeBuilder::text(Kind kind, std::string_view bytes) {
  const std::string& file = store_->file;
  const std::uintptr_t at =
      reinterpret_cast<std::uintptr_t>(bytes.data()) - reinterpret_cast<std::uintptr_t>(file.data());
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (at <= file.size() && bytes.size() <= file.size() - at) {
    viewsFile_ = true;
    return Node{kind, true, size, at};
  }
  Node node{kind, false, size, store_->bytes.size()};
  store_->bytes.append(bytes);
  return node;
}

bool TreeBuilder::beginArray() {
  if (root_) return false;
  frames_.push_back(Frame{false, pending_.size()});
  return true;
}

bool TreeBuilder::beginDictionary() {
  if (root_) return false;
  frames_.push_back(Frame{true, pending_.size()});
  return true;
}

bool TreeBuilder::key(std::string_view key) {
  if (frames_.empty() || !frames_.back().dictionary || (pending_.size() - frames_.back().start) % 2 != 0) return false;
  if (!charge(kNodeCost + key.size())) return false;
  pending_.push_back(text(Kind::String, key));
  return true;
}

bool TreeBuilder::endContainer() {
  if (frames_.empty()) return false;
  const Frame frame = frames_.back();
  frames_.pop_back();
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(frame.start);
  std::size_t count = pending_.size() - frame.start;
  if (frame.dictionary) {
    if (count % 2 != 0) return false;
    count /= 2;
    const detail::Store& store = *store_;
    const auto keyOf = [&store](const Node& key) {
      return std::string_view((key.inFile ? store.file : store.bytes).data() + key.bits, key.size);
    };
    // Key and value travel together while the entries are sorted and
    // repeats dropped.
    sorting_.clear();
    for (std::size_t e = 0; e < count; ++e) sorting_.push_back(Entry{first[2 * e], first[2 * e + 1]});
    const auto entryKey = [&](const Entry& e) { return keyOf(e.key); };
    sorting_.erase(keepLastOfEachKey(sorting_.begin(), sorting_.end(), entryKey), sorting_.end());
    count = sorting_.size();
    for (std::size_t e = 0; e < count; ++e) {
      first[2 * e] = sorting_[e].key;
      first[2 * e + 1] = sorting_[e].value;
    }
    pending_.resize(frame.start + 2 * count);
  }
  std::vector<Node>& nodes = store_->nodes;
  const Node container{frame.dictionary ? Kind::Dictionary : Kind::Array, false, static_cast<std::uint32_t>(count),
                       nodes.size()};
  nodes.insert(nodes.end(), pending_.begin() + static_cast<std::ptrdiff_t>(frame.start), pending_.end());
  pending_.resize(frame.start);
  return place(container);
}

bool TreeBuilder::string(std::string_view text) { return charge(text.size()) && place(this->text(Kind::String, text)); }

bool TreeBuilder::integer(std::int64_t value) {
  return place(Node{Kind::Integer, false, 0, static_cast<std::uint64_t>(value)});
}

bool TreeBuilder::real(double value) { return place(Node{Kind::Real, false, 0, std::bit_cast<std::uint64_t>(value)}); }

bool TreeBuilder::boolean(bool value) { return place(Node{Kind::Boolean, false, 0, value ? 1u : 0u}); }

bool TreeBuilder::date(Date value) {
  return place(Node{Kind::Date, false, 0, std::bit_cast<std::uint64_t>(value.secondsSinceReference)});
}

bool TreeBuilder::data(std::span<const std::uint8_t> bytes) {
  return charge(bytes.size()) &&
         place(text(Kind::Data, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::optional<Tree> TreeBuilder::take() {
  if (!root_ || !frames_.empty()) return std::nullopt;
  store_->nodes.push_back(*root_);
  root_.reset();
  return Tree(std::exchange(store_, std::make_unique<detail::Store>()));
}

Result<Tree> parse(std::string bytes) {
  const std::size_t budget = TreeBudget(bytes.size());
  TreeBuilder builder(budget);
  // The readers view the bytes where the tree will keep them.
  std::string& file = builder.store_->file;
  file = std::move(bytes);
  // About one node for every 8 bytes of a schedule, whatever its form: room
  // made once rather than grown, each growth a copy into fresh pages.
  builder.store_->nodes.reserve(std::min(file.size() / 8, budget / kNodeCost));
  const Result<void> read = readAny(file, builder);
  if (!read) {
    if (builder.overBudget())
      return Error{"would take more than " + std::to_string(budget >> 20) +
                   " MB of memory (16 times the file, at least 1 MB, at most 256 MB)"};
    return read.error();
  }
  if (!builder.viewsFile_) file = std::string();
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
