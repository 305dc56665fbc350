// Property lists: read a whole file, in any of the three forms (XML, binary,
// old text), into a Tree, or hand it as events to a Handler. A tree is two
// flat stores, its nodes and its texts; Value, Array and Dictionary are
// views into it.
//
// The form is picked from the first bytes: "bplist00" is binary, "<" (after
// an optional byte-order mark, white space and NUL bytes, so that UTF-16
// is seen too) is XML, anything else is the old text form. Every reader
// refuses malformed input as a whole (nothing is half-read), nests at most
// kMaxDepth containers, and never crashes, hangs or allocates without
// bound. Files over kMaxFileSize are refused unread, and a tree that would
// take more memory than TreeBudget allows for its file is refused as it is
// built. In a dictionary a duplicated key keeps its last value. A refusal is
// an Error whose message says why, for people:
//   "XML line 3, column 7: mismatched tag"
//   "binary: offset table past the end of the file"
//   "text line 2: expected \";\""
//
// Notes: in the old text form every scalar is a string, an empty file is an
// empty dictionary, and bare "key = value;" pairs make a dictionary. Binary
// files may share objects between several places; the shared object is
// made again at each (and counted at each place against the budget). Nothing
// here logs, throws or keeps state between calls.
#pragma once

#include "platform/Result.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::plist {

/// The deepest nesting of arrays and dictionaries that any reader accepts.
inline constexpr std::size_t kMaxDepth = 512;
/// The largest file, in bytes, that is read at all.
inline constexpr std::size_t kMaxFileSize = 64u * 1024 * 1024;

/// TreeBudget - The most memory, in bytes, that the tree of a file of
/// `fileSize` bytes may take: 16 times the file, at least 1 MB, at most
/// 256 MB. Counted as the tree is built: every value and key twice (it waits
/// for its container to close, then is stored), and the bytes of every text
/// and data, at every place they occur (a shared binary object at each).
constexpr std::size_t TreeBudget(std::size_t fileSize) {
  constexpr std::size_t kLeast = 1u << 20, kMost = 256u << 20;
  return fileSize >= kMost / 16 ? kMost : std::max(kLeast, 16 * fileSize);
}

/// A date, as seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double secondsSinceReference = 0;
  bool operator==(const Date&) const = default;
};

/// keepLastOfEachKey - Sorts [first, last) by `keyOf(entry)`, stably, and of
/// each run of equal keys keeps only the last: what a dictionary does with
/// keys that a file repeats. Returns the new end; what lies past it is left
/// over.
template <typename Iterator, typename KeyOf>
Iterator keepLastOfEachKey(Iterator first, Iterator last, KeyOf keyOf) {
  using Entry = typename std::iterator_traits<Iterator>::value_type;
  const auto byKey = [&](const Entry& a, const Entry& b) { return keyOf(a) < keyOf(b); };
  // Writers usually emit each key once, sorted: then one pass is all it costs.
  const auto notBefore = [&](const Entry& a, const Entry& b) { return !(keyOf(a) < keyOf(b)); };
  if (std::adjacent_find(first, last, notBefore) == last) return last;
  if (last - first > 16) {
    std::stable_sort(first, last, byKey);
  } else {
    // A job's few keys, as a file may write them in any order: an insertion
    // sort, which needs no buffer.
    for (Iterator next = first; next != last; ++next) {
      Entry moving = std::move(*next);
      Iterator hole = next;
      for (; hole != first && byKey(moving, *std::prev(hole)); --hole) *hole = std::move(*std::prev(hole));
      *hole = std::move(moving);
    }
  }
  // From the back, unique keeps the first it meets of a run: the last one.
  const auto sameKey = [&](const Entry& a, const Entry& b) { return keyOf(a) == keyOf(b); };
  const Iterator kept =
      std::unique(std::make_reverse_iterator(last), std::make_reverse_iterator(first), sameKey).base();
  return std::move(kept, last, first);
}

/// What a value is.
enum class Kind : std::uint8_t { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

namespace detail {

/// One value of a tree, 16 bytes. A text or data lies in the file the tree
/// was read from when the reader found it there whole, or else in the
/// tree's own bytes; a container's children lie next to each other in the
/// node store, a dictionary's as key, value, key, value, sorted by key.
/// Trivial, so that children move into the store as one block copy.
struct Node {
  Kind kind;
  /// A text or data that lies in the file rather than in the tree's bytes.
  bool inFile;
  /// Bytes of a text or data; children of an array; entries of a dictionary.
  std::uint32_t size;
  /// The integer, the bits of a real or date, 0 or 1 for a boolean; where a
  /// text or data starts; where the children start in the node store.
  std::uint64_t bits;
};
static_assert(std::is_trivial_v<Node> && sizeof(Node) == 16);

/// What a tree owns: its nodes, the file its texts view (kept only when
/// some text lies in it), and the texts that had to be decoded. It stays
/// where it is when its tree moves, and so do the views into it.
struct Store {
  std::vector<Node> nodes;
  std::string file;
  std::string bytes;
};

}  // namespace detail

class Array;
class Dictionary;

/// Value - One value of a tree: a string, integer, real, boolean, date,
/// data, array or dictionary. A view, cheap to copy, valid while its Tree
/// lives (the tree may be moved meanwhile).
class Value {
public:
  Kind kind() const { return node_->kind; }

  /// Typed access: nullopt when the value is of another type. Texts are
  /// UTF-8 and views into the tree. A container comes as a view that is
  /// false when the value is of another type, so that it can be looped over
  /// straight from the call: for (Value item : value.array()).
  std::optional<std::string_view> string() const;
  std::optional<std::int64_t> integer() const;
  std::optional<double> real() const;
  std::optional<bool> boolean() const;
  std::optional<Date> date() const;
  std::optional<std::span<const std::uint8_t>> data() const;
  Array array() const;
  Dictionary dictionary() const;

private:
  friend class Array;
  friend class Dictionary;
  friend class Tree;
  Value(const detail::Store* store, const detail::Node* node) : store_(store), node_(node) {}
  std::string_view bytes() const {
    return {(node_->inFile ? store_->file : store_->bytes).data() + node_->bits, node_->size};
  }

  const detail::Store* store_;
  const detail::Node* node_;
};

/// Array - The values of an array, in file order (a view, like Value); false
/// and empty when made by default, or from a value that is no array.
class Array {
public:
  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;

    Iterator() = default;
    Value operator*() const { return Value(store_, node_); }
    Iterator& operator++() {
      ++node_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++node_;
      return before;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }

  private:
    friend class Array;
    Iterator(const detail::Store* store, const detail::Node* node) : store_(store), node_(node) {}
    const detail::Store* store_ = nullptr;
    const detail::Node* node_ = nullptr;
  };

  Array() = default;
  explicit operator bool() const { return store_ != nullptr; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The value at `index` < size().
  Value operator[](std::size_t index) const { return Value(store_, first_ + index); }
  Iterator begin() const { return Iterator(store_, first_); }
  Iterator end() const { return Iterator(store_, first_ + size_); }

private:
  friend class Value;
  Array(const detail::Store* store, const detail::Node* first, std::size_t size)
      : store_(store), first_(first), size_(size) {}

  const detail::Store* store_ = nullptr;
  const detail::Node* first_ = nullptr;
  std::size_t size_ = 0;
};

/// Dictionary - Unique string keys, each with a value, kept sorted by key:
/// iteration is in key order and lookup is a binary search (a view, like
/// Value); false and empty when made by default, or from a value that is no
/// dictionary.
class Dictionary {
public:
  struct Entry {
    std::string_view key;
    Value value;
  };

  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    Iterator() = default;
    Entry operator*() const { return Entry{Value(store_, node_).bytes(), Value(store_, node_ + 1)}; }
    Iterator& operator++() {
      node_ += 2;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      node_ += 2;
      return before;
    }
    bool operator==(const Iterator& other) const { return node_ == other.node_; }

  private:
    friend class Dictionary;
    Iterator(const detail::Store* store, const detail::Node* node) : store_(store), node_(node) {}
    const detail::Store* store_ = nullptr;
    const detail::Node* node_ = nullptr;
  };

  Dictionary() = default;
  explicit operator bool() const { return store_ != nullptr; }

  /// find - The value under `key`, or nullopt.
  std::optional<Value> find(std::string_view key) const;

  /// The number of (unique) keys.
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Iteration in key order.
  Iterator begin() const { return Iterator(store_, first_); }
  Iterator end() const { return Iterator(store_, first_ + 2 * size_); }

private:
  friend class Value;
  Dictionary(const detail::Store* store, const detail::Node* first, std::size_t size)
      : store_(store), first_(first), size_(size) {}
  std::string_view keyAt(std::size_t index) const { return Value(store_, first_ + 2 * index).bytes(); }

  const detail::Store* store_ = nullptr;
  const detail::Node* first_ = nullptr;
  std::size_t size_ = 0;
};

inline std::optional<std::string_view> Value::string() const {
  if (node_->kind != Kind::String) return std::nullopt;
  return bytes();
}

inline Array Value::array() const {
  if (node_->kind != Kind::Array) return Array();
  return Array(store_, store_->nodes.data() + node_->bits, node_->size);
}

inline Dictionary Value::dictionary() const {
  if (node_->kind != Kind::Dictionary) return Dictionary();
  return Dictionary(store_, store_->nodes.data() + node_->bits, node_->size);
}

inline std::optional<std::int64_t> Value::integer() const {
  if (node_->kind != Kind::Integer) return std::nullopt;
  return static_cast<std::int64_t>(node_->bits);
}

inline std::optional<double> Value::real() const {
  if (node_->kind != Kind::Real) return std::nullopt;
  return std::bit_cast<double>(node_->bits);
}

inline std::optional<bool> Value::boolean() const {
  if (node_->kind != Kind::Boolean) return std::nullopt;
  return node_->bits != 0;
}

inline std::optional<Date> Value::date() const {
  if (node_->kind != Kind::Date) return std::nullopt;
  return Date{std::bit_cast<double>(node_->bits)};
}

inline std::optional<std::span<const std::uint8_t>> Value::data() const {
  if (node_->kind != Kind::Data) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes().data()), node_->size);
}

/// Tree - A whole property list: its values in two flat stores, so that
/// building it costs no allocation per value and dropping it two frees.
/// Moving a tree keeps every view of it valid; it is not copied.
class Tree {
public:
  /// The empty dictionary.
  Tree();
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  /// The top value: the last node stored.
  Value root() const { return Value(store_.get(), &store_->nodes.back()); }

private:
  friend class TreeBuilder;
  explicit Tree(std::unique_ptr<detail::Store> store) : store_(std::move(store)) {}
  std::unique_ptr<detail::Store> store_;
};

/// The three forms of a property-list file.
enum class Format { Xml, Binary, OldText };

/// detectFormat - The form that `bytes` would be read as:
///   "bplist00..."            => Binary
///   "\xEF\xBB\xBF <plist>"     => Xml
///   "{ a = b; }", ""         => OldText
Format detectFormat(std::string_view bytes);

/// Handler - Receives a property list as events, in file order: a scalar is
/// one call; an array is beginArray(), its items, endContainer(); a dictionary
/// is beginDictionary(), then key() before each of its values, then
/// endContainer(). Keys come as the file has them: unsorted, and possibly
/// repeated (the last one counts, as in the tree).
/// Notes: texts are UTF-8; every view is valid only during the call. A call
/// that returns false stops the read. The events are well formed as far as
/// they go, but a malformed file is found out only at its fault, so a handler
/// keeps nothing until read() has succeeded.
class Handler {
public:
  virtual ~Handler() = default;
  virtual bool beginArray() = 0;
  virtual bool beginDictionary() = 0;
  virtual bool endContainer() = 0;
  virtual bool key(std::string_view key) = 0;
  virtual bool string(std::string_view text) = 0;
  virtual bool integer(std::int64_t value) = 0;
  virtual bool real(double value) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool date(Date value) = 0;
  virtual bool data(std::span<const std::uint8_t> bytes) = 0;
};

/// TreeBuilder - Builds a Tree from the events of one value. Every node and
/// every text and data byte is counted as it comes; a call returns false
/// once the count passes `budget` bytes, or when the events are out of
/// place (a value in a dictionary without its key, a second root).
class TreeBuilder final : public Handler {
public:
  explicit TreeBuilder(std::size_t budget = TreeBudget(kMaxFileSize));

  bool beginArray() override;
  bool beginDictionary() override;
  bool endContainer() override;
  bool key(std::string_view key) override;
  bool string(std::string_view text) override;
  bool integer(std::int64_t value) override;
  bool real(double value) override;
  bool boolean(bool value) override;
  bool date(Date value) override;
  bool data(std::span<const std::uint8_t> bytes) override;

  /// True once the count has passed the budget.
  bool overBudget() const { return spent_ > budget_; }
  /// What the tree holds, in bytes, as counted.
  std::size_t spent() const { return spent_; }
  /// take - The tree, once its one root value is complete; nullopt before.
  std::optional<Tree> take();

private:
  struct Frame {
    bool dictionary;
    std::size_t start;  // of its children in pending_
  };
  struct Entry {
    detail::Node key, value;
  };
  friend Result<Tree> parse(std::string bytes, std::size_t* treeBytes);
  bool charge(std::size_t bytes) {
    spent_ += bytes;
    return spent_ <= budget_;
  }
  bool place(detail::Node node);
  detail::Node text(Kind kind, std::string_view bytes);

  std::unique_ptr<detail::Store> store_;
  // The children of every open container, in order; a dictionary's as key,
  // value, key, value. A container moves its own into the store as it closes.
  std::vector<detail::Node> pending_;
  std::vector<Frame> frames_;
  // Where a dictionary whose keys came out of order is sorted.
  std::vector<Entry> sorting_;
  std::optional<detail::Node> root_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  bool viewsFile_ = false;
};

/// parse - The tree of any value at the root; an error saying why when
/// `bytes` is not a well-formed property list of the detected form, is larger
/// than kMaxFileSize, or its tree would pass TreeBudget(bytes.size()).
/// `treeBytes`, when given, receives what was counted against the budget,
/// also when the read fails. Notes: the tree keeps `bytes` when texts lie in them as they are (ASCII
/// strings of the binary form, plain strings of the text form), so that
/// those are not copied; otherwise they are dropped before it returns.
Result<Tree> parse(std::string bytes, std::size_t* treeBytes = nullptr);

/// read - Reads `bytes` as parse() does, handing the events to `handler`
/// instead of building a tree; an error saying why as for parse() (no budget
/// applies), and "stopped" when the handler stopped the read.
Result<void> read(std::string_view bytes, Handler& handler);

/// readDictionaryFile - The tree of the file at `path`, whose root is a
/// dictionary, or why there is none: the file is missing or unreadable (the
/// error's code is the errno value, ENOENT for a missing file), not a
/// regular file, larger than kMaxFileSize, not a property list, or its root
/// is not a dictionary. The message names neither the path nor the call:
///   "No such file or directory", "not a regular file",
///   "XML line 3, column 7: mismatched tag", "the root is not a dictionary"
/// Notes: opened close-on-exec and non-blocking, so a FIFO at `path` does not
/// block; the file's bytes stay with the tree only as parse() says.
Result<Tree> readDictionaryFile(const std::string& path);

/// What reading a file took: its bytes, and the tree's as parse() counts them
/// (as far as the read went, when it failed).
struct ReadSize {
  std::size_t fileBytes = 0;
  std::size_t treeBytes = 0;
};

/// readDictionaryFile - The same, saying in `size` what the read took, also
/// when it fails.
Result<Tree> readDictionaryFile(const std::string& path, ReadSize& size);

}  // namespace platform::plist
