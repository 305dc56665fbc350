// The entry point of the property-list reader: the dictionary type, the
// choice of reader from the first bytes, and reading a file whole.

#include "platform/PropertyList.h"

#include "platform/Files.h"
#include "platform/PropertyListReaders.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <tuple>
#include <vector>

namespace platform::plist {

Dictionary::Dictionary(std::vector<Entry> entries) : entries_(std::move(entries)) {
  keepLastOfEachKey(entries_, [](const Entry& e) -> const std::string& { return e.first; });
}

const Value* Dictionary::find(std::string_view key) const {
  // A job's few entries are found quicker by a look at each, which compares
  // lengths first, than by halving.
  if (entries_.size() <= 4) {
    for (const Entry& entry : entries_)
      if (entry.first == key) return &entry.second;
    return nullptr;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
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

namespace {

/// takeTail - Moves the elements of `stack` from `start` on into a vector of
/// exactly that size, leaving the stack its capacity.
template <typename T>
std::vector<T> takeTail(std::vector<T>& stack, std::size_t start) {
  auto first = stack.begin() + static_cast<std::ptrdiff_t>(start);
  std::vector<T> out(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
  stack.erase(first, stack.end());
  return out;
}

/// Builds the tree from the events. The children of all open containers wait
/// on two shared stacks; a container takes its own off the end when it
/// closes, in one exact allocation. What the tree will hold is counted as it
/// comes, and the read stops past `budget` bytes.
class TreeBuilder final : public Handler {
public:
  explicit TreeBuilder(std::size_t budget) : budget_(budget) {}

  std::optional<Value> take() { return std::move(root_); }
  bool overBudget() const { return spent_ > budget_; }
  std::size_t spent() const { return spent_; }

  bool beginArray() override { return open(false, values_.size()); }
  bool beginDictionary() override { return open(true, entries_.size()); }
  bool endContainer() override {
    if (frames_.empty()) return false;
    Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.dictionary) return place<Dictionary>(takeTail(entries_, frame.start));
    return place<Array>(takeTail(values_, frame.start));
  }
  bool key(std::string_view key) override {
    if (frames_.empty() || !frames_.back().dictionary || !charge(sizeof(Dictionary::Entry) + key.size())) return false;
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    return true;
  }
  bool string(std::string_view text) override { return charge(text.size()) && place<std::string>(text); }
  bool integer(std::int64_t value) override { return place<std::int64_t>(value); }
  bool real(double value) override { return place<double>(value); }
  bool boolean(bool value) override { return place<bool>(value); }
  bool date(Date value) override { return place<Date>(value); }
  bool data(std::span<const std::uint8_t> bytes) override {
    return charge(bytes.size()) && place<Data>(bytes.begin(), bytes.end());
  }

private:
  struct Frame {
    bool dictionary;
    std::size_t start;
  };

  bool open(bool dictionary, std::size_t start) {
    if (!frames_.empty() && !frames_.back().dictionary && !charge(sizeof(Value))) return false;
    frames_.push_back(Frame{dictionary, start});
    return true;
  }

  /// Counts `bytes` more; false once past the budget.
  bool charge(std::size_t bytes) {
    spent_ += bytes;
    return spent_ <= budget_;
  }

  // Each value is made in its final place from `args` (the reader's view of
  // a text, say): no temporary string or Value is made and moved.
  template <typename T, typename... Args>
  bool place(Args&&... args) {
    if (frames_.empty()) {
      root_.emplace(std::in_place_type<T>, std::forward<Args>(args)...);
      return true;
    }
    // A value in a dictionary fills the entry its key opened.
    if (frames_.back().dictionary) {
      if (entries_.size() == frames_.back().start) return false;
      entries_.back().second.storage().emplace<T>(std::forward<Args>(args)...);
    } else {
      // A container's slot was counted as it opened.
      if constexpr (!std::is_same_v<T, Array> && !std::is_same_v<T, Dictionary>)
        if (!charge(sizeof(Value))) return false;
      values_.emplace_back(std::in_place_type<T>, std::forward<Args>(args)...);
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Dictionary::Entry> entries_;
  std::optional<Value> root_;
  std::size_t budget_;
  std::size_t spent_ = 0;
};

}  // namespace

Result<Value> parse(std::string_view bytes, std::size_t* treeBytes) {
  TreeBuilder builder(TreeBudget(bytes.size()));
  if (treeBytes != nullptr) *treeBytes = 0;
  if (Result<void> read = readAny(bytes, builder); !read) {
    if (builder.overBudget())
      return Error{"would take more than " + std::to_string(TreeBudget(bytes.size()) >> 20) +
                   " MB of memory (16 times the file, at least 1 MB, at most 256 MB)"};
    return read.error();
  }
  if (treeBytes != nullptr) *treeBytes = builder.spent();
  return std::move(*builder.take());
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

Result<Dictionary> readDictionaryFile(const std::string& path) {
  ReadSize ignored;
  return readDictionaryFile(path, ignored);
}

Result<Dictionary> readDictionaryFile(const std::string& path, ReadSize& size) {
  // Regular files only: a device or FIFO planted as the schedule is no schedule.
  Result<Value> root = [&]() -> Result<Value> {
    Result<std::string> file = readFile(path, kMaxFileSize, FileKind::Regular);
    if (!file) {
      const int code = file.error().code;
      if (code == EINVAL) return Error{"not a regular file", code};
      if (code == EFBIG) return Error{"larger than " + std::to_string(kMaxFileSize) + " bytes", code};
      return Error{std::strerror(code), code};
    }
    size.fileBytes = file->size();
    return parse(*file, &size.treeBytes);
  }();
  if (!root) return root.error();
  if (!root->dictionary()) return Error{"the root is not a dictionary"};
  return std::move(std::get<Dictionary>(root->storage()));
}

}  // namespace platform::plist
