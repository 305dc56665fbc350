// Files and paths.
//
// Paths are plain texts joined one component at a time. Every descriptor is
// opened close-on-exec. Folders are created with the default mode (0777 less
// the umask).
#pragma once

#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// appendPathComponent - One "/" between path and component.
///   ("/a", "b") => "/a/b";  ("/a/", "b") => "/a/b";  ("", "b") => "b";
///   ("/", "b") => "/b"
std::string appendPathComponent(std::string_view path, std::string_view component);

/// pathComponents - Splits a path; an absolute path's first component is "/".
///   "/a/b/c" => {"/", "a", "b", "c"};  "a//b/" => {"a", "b"};  "" => {}
std::vector<std::string> pathComponents(std::string_view path);

/// pathFromComponents - Joins components back; {"/", "a"} => "/a".
std::string pathFromComponents(const std::vector<std::string>& components);

/// exists - True when any entry (file, folder, ...) is there, following
/// symbolic links as stat() does.
bool exists(const std::string& path);

/// isFolder - True when a folder is there (following symbolic links).
bool isFolder(const std::string& path);

/// createFolders - Creates the folder and every missing folder above it.
/// Succeeds when the folder exists already; fails when a non-folder stands at
/// the path ("mkdir /a/b: File exists", EEXIST) or above it (ENOTDIR), or a
/// folder cannot be made.
/// Notes: a folder that another process makes at the same moment counts as
/// made, so concurrent callers all succeed.
Result<void> createFolders(const std::string& path);

/// writeFileExclusive - Creates a new file at `path` (O_CREAT | O_EXCL |
/// O_NOFOLLOW, mode 0666 less the umask) and writes `bytes` whole. Fails with
/// code EEXIST when any entry, a symbolic link included, holds the name.
/// Notes: short and interrupted writes are continued; when the write fails
/// part-way, the partial file is removed before the error is returned.
Result<void> writeFileExclusive(const std::string& path, std::string_view bytes);

/// writeFile - Creates or truncates the file and writes `bytes` whole.
Result<void> writeFile(const std::string& path, std::string_view bytes);

/// What readFile accepts at the path.
enum class FileKind {
  Any,      // whatever reads: devices, FIFOs, files under /proc
  Regular,  // a regular file only; anything else fails with EINVAL
};

/// FileReader - A file read from start to end in pieces, with the checks of
/// readFile: opened close-on-exec and non-blocking (a FIFO at the path reads
/// as empty rather than blocking), EISDIR on a folder, EINVAL on anything but
/// a regular file when `kind` asks for one, and EFBIG when more than `limit`
/// bytes are there (from the size at opening, or once that many are read).
class FileReader {
public:
  static Result<FileReader> open(const std::string& path, std::size_t limit, FileKind kind);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  /// The size at opening: a hint only, as the file may change meanwhile and
  /// files under /proc say 0.
  std::size_t sizeHint() const { return sizeHint_; }

  /// read - Up to `buffer.size()` bytes (interrupted reads are continued);
  /// 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);

  /// readRest - Appends what is left of the file to `content`, in as few
  /// reads as the size hint allows.
  Result<void> readRest(std::string& content);

private:
  FileReader(int fd, std::string path, std::size_t limit, std::size_t sizeHint)
      : fd_(fd), path_(std::move(path)), limit_(limit), sizeHint_(sizeHint) {}

  int fd_;  // owned, closed with the reader
  std::string path_;
  std::size_t limit_;
  std::size_t sizeHint_;
  std::size_t used_ = 0;
};

/// readFile - The whole content, or an error; fails with EFBIG beyond
/// `limit` bytes without reading them, and with EISDIR on a folder.
/// Notes: never blocks on a FIFO put at the path (it reads as empty).
Result<std::string> readFile(const std::string& path, std::size_t limit, FileKind kind = FileKind::Any);

/// What tells one version of a file from another: the same path with
/// another device, inode, size or modification time is another version.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const FileVersion&) const = default;
};

/// fileVersion - The version of whatever is at `path` (following symbolic
/// links); nullopt when nothing can be found there.
std::optional<FileVersion> fileVersion(const std::string& path);

}  // namespace platform
