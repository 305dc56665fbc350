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
// hold more than MaxValues keys and values or MaxTextBytes bytes of text for
// its file is refused as it is built. In a dictionary a duplicated key keeps its last value. A refusal is
// an Error whose message says why, for people:
//   "XML line 3, column 7: mismatched tag"
//   "binary: offset table past the end of the file"
//   "text line 2: expected \";\""
//
// Notes: in the old text form every scalar is a string, an empty file is an
// empty dictionary, and bare "key = value;" pairs make a dictionary. Binary
// files may share objects between several places; the shared object is
// made again at each, and counts at each against the limits. Nothing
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

/// MaxValues - The most keys and values that the tree of a file of
/// `fileSize` bytes may hold: one per 4 bytes of the file, at least 65,536.
/// MaxTextBytes - The most bytes of text and data: twice the file (UTF-16
/// grows by half as UTF-8), at least 1 MB.
/// Notes: with kMaxFileSize these bound what a read takes. A key or value
/// takes 16 bytes in the tree and 16 more while its container is open, and
/// a growing store may briefly take twice what it holds, so a read takes at
/// most about 14 times its file (8 for the values, 4 for the texts, the file
/// and a reader's copy of one text), and 4 MB for a small file.
constexpr std::size_t MaxValues(std::size_t fileSize) { return std::max<std::size_t>(fileSize / 4, 1u << 16); }
constexpr std::size_t MaxTextBytes(std::size_t fileSize) { return std::max<std::size_t>(2 * fileSize, 1u << 20); }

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

/// TreeBuilder - Builds a Tree from the events of one value, within the
/// limits for a file of `fileSize` bytes. A call returns false when it would
/// pass a limit (overLimit() then says which), or when the events are out
/// of place (a value in a dictionary without its key, a second root).
class TreeBuilder final : public Handler {
public:
  explicit TreeBuilder(std::size_t fileSize = kMaxFileSize);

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

  /// overLimit - Which limit stopped the build, for people; "" when none did.
  const std::string& overLimit() const { return overLimit_; }
  /// take - The tree, once its one root value is complete; nullopt before.
  std::optional<Tree> take();

private:
  struct Frame {
    bool dictionary;
    std::size_t start;      // of its children in items_, or of its entries in entries_
    bool keyWaiting = false;  // a dictionary's last entry has its key, not yet its value
  };
  struct Entry {
    detail::Node key, value;
  };
  friend Result<Tree> parse(std::string_view bytes);
  bool count(std::size_t textBytes);
  bool place(detail::Node node);
  detail::Node text(Kind kind, std::string_view bytes);
  std::string_view keyOf(const Entry& entry) const;

  std::unique_ptr<detail::Store> store_;
  // The children of every open array, and the entries of every open
  // dictionary, in file order. A container moves its own into the store as
  // it closes, a dictionary's sorted by key.
  std::vector<detail::Node> items_;
  std::vector<Entry> entries_;
  std::vector<Frame> frames_;
  std::optional<detail::Node> root_;
  std::size_t maxValues_, maxTextBytes_;
  std::size_t values_ = 0;
  std::string overLimit_;
};

/// parse - The tree of any value at the root; an error saying why when
/// `bytes` is not a well-formed property list of the detected form, is larger
/// than kMaxFileSize, or its tree would pass the limits for its size.
Result<Tree> parse(std::string_view bytes);

/// read - Reads `bytes` as parse() does, handing the events to `handler`
/// instead of building a tree; an error saying why as for parse() (no limit
/// on values applies), and "stopped" when the handler stopped the read.
Result<void> read(std::string_view bytes, Handler& handler);

/// readDictionaryFile - The tree of the file at `path`, whose root is a
/// dictionary, or why there is none: the file is missing or unreadable (the
/// error's code is the errno value, ENOENT for a missing file), not a
/// regular file, larger than kMaxFileSize, not a property list, or its root
/// is not a dictionary. The message names neither the path nor the call:
///   "No such file or directory", "not a regular file",
///   "XML line 3, column 7: mismatched tag", "the root is not a dictionary"
/// Notes: opened close-on-exec and non-blocking, so a FIFO at `path` does not
/// block; the file's bytes are dropped once they are read.
Result<Tree> readDictionaryFile(const std::string& path);

}  // namespace platform::plist
