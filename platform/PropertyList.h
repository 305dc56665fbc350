// Property lists: read a whole file, in any of the three forms (XML, binary,
// old text), into a Tree (PropertyListTree.h), or hand it as events to a
// Handler.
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

#include "platform/PropertyListTree.h"
#include "platform/Result.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  friend Result<Tree> parse(std::string bytes);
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
/// Notes: the tree keeps `bytes` when texts lie in them as they are (ASCII
/// strings of the binary form, plain strings of the text form), so that
/// those are not copied; otherwise they are dropped before it returns.
Result<Tree> parse(std::string bytes);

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

}  // namespace platform::plist
