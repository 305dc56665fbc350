// Property lists: read a whole file, in any of the three forms (XML, binary,
// old text), into a tree of values, or hand it as events to a Handler.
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
// copied into each (and counted at each place against the budget). Nothing
// here logs, throws or keeps state between calls.
#pragma once

#include "platform/Result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::plist {

/// The deepest nesting of arrays and dictionaries that any reader accepts.
inline constexpr std::size_t kMaxDepth = 512;
/// The largest file, in bytes, that is read at all.
inline constexpr std::size_t kMaxFileSize = 64u * 1024 * 1024;

/// TreeBudget - The most memory, in bytes, that the tree of a file of
/// `fileSize` bytes may take: 16 times the file, at least 1 MB, at most
/// 256 MB. Counted as the tree is built: every value and entry, and the bytes
/// of every text and data, at every place they are copied to.
constexpr std::size_t TreeBudget(std::size_t fileSize) {
  constexpr std::size_t kLeast = 1u << 20, kMost = 256u << 20;
  return fileSize >= kMost / 16 ? kMost : std::max(kLeast, 16 * fileSize);
}

class Value;

/// An array: values in file order.
using Array = std::vector<Value>;
/// Raw bytes: <data> in XML, <0fbd> in the text form.
using Data = std::vector<std::uint8_t>;

/// A date, as seconds since 2001-01-01 00:00:00 UTC.
struct Date {
  double secondsSinceReference = 0;
  bool operator==(const Date&) const = default;
};

/// keepLastOfEachKey - Sorts `entries` by `keyOf(entry)`, stably, and of each
/// run of equal keys keeps only the last: what a dictionary does with keys
/// that a file repeats.
template <typename Entry, typename KeyOf>
void keepLastOfEachKey(std::vector<Entry>& entries, KeyOf keyOf) {
  const auto byKey = [&](const Entry& a, const Entry& b) { return keyOf(a) < keyOf(b); };
  // Writers usually emit each key once, sorted: then one pass is all it costs.
  const auto notBefore = [&](const Entry& a, const Entry& b) { return !(keyOf(a) < keyOf(b)); };
  if (std::adjacent_find(entries.begin(), entries.end(), notBefore) == entries.end()) return;
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) std::stable_sort(entries.begin(), entries.end(), byKey);
  // From the back, unique keeps the first it meets of a run: the last one.
  const auto sameKey = [&](const Entry& a, const Entry& b) { return keyOf(a) == keyOf(b); };
  entries.erase(entries.begin(), std::unique(entries.rbegin(), entries.rend(), sameKey).base());
}

/// A dictionary: unique string keys, each with a value. Entries are kept
/// sorted by key, so iteration order is by key and lookup is a binary search.
class Dictionary {
public:
  using Entry = std::pair<std::string, Value>;

  /// An empty dictionary.
  Dictionary() = default;
  /// Builds from entries in any order; of equal keys the last one stays.
  explicit Dictionary(std::vector<Entry> entries);

  /// find - The value under `key`, or nullptr.
  const Value* find(std::string_view key) const;

  /// The number of (unique) keys.
  std::size_t size() const;
  bool empty() const;
  /// Iteration in key order.
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  /// Same keys with equal values.
  bool operator==(const Dictionary& other) const;

private:
  std::vector<Entry> entries_;
};

/// One node of the tree: a string, integer, real, boolean, date, data,
/// array or dictionary.
class Value {
public:
  using Storage = std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary>;

  /// The empty string.
  Value() : storage_(std::string()) {}
  /// Any of the alternatives: Value("text"), Value(std::int64_t{1}), Value(Array{}).
  template <typename T>
  requires std::is_constructible_v<Storage, T&&> Value(T&& v) : storage_(std::forward<T>(v)) {}
  /// The alternative T made in place from `args`: Value(std::in_place_type<std::string>, view).
  template <typename T, typename... Args>
  explicit Value(std::in_place_type_t<T> type, Args&&... args) : storage_(type, std::forward<Args>(args)...) {}

  /// Typed access: nullptr when the value is of another type.
  const std::string* string() const { return std::get_if<std::string>(&storage_); }
  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&storage_); }
  const double* real() const { return std::get_if<double>(&storage_); }
  const bool* boolean() const { return std::get_if<bool>(&storage_); }
  const Date* date() const { return std::get_if<Date>(&storage_); }
  const Data* data() const { return std::get_if<Data>(&storage_); }
  const Array* array() const { return std::get_if<Array>(&storage_); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&storage_); }

  /// The alternative itself, for std::visit.
  const Storage& storage() const { return storage_; }
  /// Mutable access, so that a subtree can be moved out instead of copied.
  Storage& storage() { return storage_; }
  /// Same type and equal content (reals compare as doubles: NaN != NaN).
  bool operator==(const Value& other) const { return storage_ == other.storage_; }

private:
  Storage storage_;
};

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const { return entries_.end(); }
inline bool Dictionary::operator==(const Dictionary& other) const { return entries_ == other.entries_; }

/// The three forms of a property-list file.
enum class Format { Xml, Binary, OldText };

/// detectFormat - The form that `bytes` would be read as:
///   "bplist00..."            => Binary
///   "\xEF\xBB\xBF <plist>"     => Xml
///   "{ a = b; }", ""         => OldText
Format detectFormat(std::string_view bytes);

/// parse - Any value at the root; an error saying why when `bytes` is not a
/// well-formed property list of the detected form, is larger than
/// kMaxFileSize, or its tree would pass TreeBudget(bytes.size()).
/// `treeBytes`, when given, receives what was counted against the budget.
Result<Value> parse(std::string_view bytes, std::size_t* treeBytes = nullptr);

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

/// read - Reads `bytes` as parse() does, handing the events to `handler`
/// instead of building a tree; an error saying why as for parse() (no budget
/// applies), and "stopped" when the handler stopped the read.
Result<void> read(std::string_view bytes, Handler& handler);

/// readDictionaryFile - The root dictionary of the file at `path`, or why
/// there is none: the file is missing or unreadable (the error's code is the
/// errno value, ENOENT for a missing file), not a regular file, larger than
/// kMaxFileSize, not a property list, or its root is not a dictionary. The
/// message names neither the path nor the call:
///   "No such file or directory", "not a regular file",
///   "XML line 3, column 7: mismatched tag", "the root is not a dictionary"
/// Notes: opened close-on-exec and non-blocking, so a FIFO at `path` does not
/// block; the file's bytes are dropped before the tree is used.
Result<Dictionary> readDictionaryFile(const std::string& path);

/// What reading a file took: its bytes, and the tree's as parse() counts them.
struct ReadSize {
  std::size_t fileBytes = 0;
  std::size_t treeBytes = 0;
};

/// readDictionaryFile - The same, saying in `size` what the read took.
Result<Dictionary> readDictionaryFile(const std::string& path, ReadSize& size);

}  // namespace platform::plist
