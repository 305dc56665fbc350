// A small file of the caller's own in a folder of the caller's own, held open
// and rewritten in place: never a temporary file, never a rename, so that
// nothing put at a second path can stall or mislead the writer.
//
// Only a regular file of the caller's own is used. Whatever else stands at
// the path (a folder, a link, a FIFO, a socket, a device, another user's
// file) is refused with a reason that names it; nothing is ever removed or
// replaced, nothing is opened through a link, and no open or read blocks. The
// descriptor is close-on-exec.
#pragma once

#include "platform/Result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

class OwnFile {
public:
  /// open - The file at `path`, whose folder must exist, opened for reading
  /// and writing; a missing one is created (mode 0600, exclusively).
  /// Errors: EEXIST when something else stands at the path, the message
  /// naming what and `noun` ("a FIFO stands where a record goes: remove it
  /// (rm -r -- 'P')"; where the log would escape or cut the command, "P is
  /// a FIFO, not a record: remove it"); ESTALE when the path kept changing; otherwise the failed call's
  /// errno, named (EACCES in a folder that may not be written).
  static Result<OwnFile> open(const std::string& path, std::string_view noun);

  /// read - The content from the start, `limit` bytes at most.
  Result<std::string> read(std::size_t limit) const;

  /// isAt - Whether its path still names this file: false once it has been
  /// removed or replaced from outside, when writes to it reach no one.
  bool isAt() const;

  /// writeAtStart - `bytes` at offset 0, in one write. The first write after
  /// opening first reserves the file's space for that many bytes
  /// (posix_fallocate), so that a full disk fails it whole and later writes
  /// of the same size need no new space, and then cuts the file to them. A
  /// short write is an error (EIO).
  Result<void> writeAtStart(std::string_view bytes);

  OwnFile(OwnFile&& other) noexcept;
  OwnFile& operator=(OwnFile&& other) noexcept;
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;
  ~OwnFile();

private:
  OwnFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::size_t reserved_ = 0;
};

}  // namespace platform
