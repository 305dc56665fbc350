#include "platform/Files.h"

#include "platform/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

using detail::systemError;
using detail::UniqueFd;

namespace {

/// "a/b//" => "a/b";  "///" => "/";  "" => ""
std::string_view withoutTrailingSlashes(std::string_view path) {
  const auto last = path.find_last_not_of('/');
  if (last == std::string_view::npos) return path.empty() ? path : path.substr(0, 1);
  return path.substr(0, last + 1);
}

/// "/a/b" => "/a";  "/a" => "/";  "a" => "";  "/" => "/"
std::string parentOf(std::string_view path) {
  path = withoutTrailingSlashes(path);
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return {};
  return std::string(withoutTrailingSlashes(path.substr(0, slash + 1)));
}

/// Makes one folder; a folder that appeared meanwhile (another process
/// making the same tree) counts as made.
Result<void> makeOneFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  if (error == EEXIST && isFolder(path)) return {};
  return systemError("mkdir", path, error);
}

/// Writes all of `bytes`, continuing after short and interrupted writes.
Result<void> writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

/// Closes a descriptor that was written to: on some file systems the last
/// error of a write shows only here.
Result<void> closeWritten(UniqueFd fd, const std::string& path) {
  if (::close(fd.release()) != 0 && errno != EINTR) return systemError("close", path);
  return {};
}

}  // namespace

std::string appendPathComponent(std::string_view path, std::string_view component) {
  if (path.empty()) return std::string(component);
  const auto first = component.find_first_not_of('/');
  component = first == std::string_view::npos ? std::string_view{} : component.substr(first);
  std::string joined(withoutTrailingSlashes(path));
  if (component.empty()) return joined;
  if (joined != "/") joined += '/';
  joined += component;
  return joined;
}

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> components;
  if (!path.empty() && path.front() == '/') components.emplace_back("/");
  std::size_t start = 0;
  while (start < path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) components.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

std::string pathFromComponents(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) path = appendPathComponent(path, component);
  return path;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

bool isFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

Result<void> createFolders(const std::string& path) {
  if (path.empty()) return systemError("mkdir", "\"\"", ENOENT);
  // Climb until a folder can be made or is there, then make the rest on the
  // way down. Most calls find the folder at once, with a single mkdir.
  std::vector<std::string> missing;
  std::string current(withoutTrailingSlashes(path));
  for (;;) {
    if (::mkdir(current.c_str(), 0777) == 0) break;
    const int error = errno;
    if (error == EEXIST && isFolder(current)) break;
    std::string parent = parentOf(current);
    if (error != ENOENT || parent.empty() || parent == current) return systemError("mkdir", current, error);
    missing.push_back(std::move(current));
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = makeOneFolder(*it); !made) return made;
  }
  return {};
}

Result<void> writeFileExclusive(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return systemError("open", path);
  auto written = writeAll(fd.get(), path, bytes);
  if (written) written = closeWritten(std::move(fd), path);
  if (!written) {
    // The name was ours alone (O_EXCL), so no one else's file goes here.
    ::unlink(path.c_str());
    return written;
  }
  return {};
}

Result<void> writeFile(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return systemError("open", path);
  if (auto written = writeAll(fd.get(), path, bytes); !written) return written;
  return closeWritten(std::move(fd), path);
}

Result<FileReader> FileReader::open(const std::string& path, std::size_t limit, FileKind kind) {
  // O_NONBLOCK keeps a FIFO put at the path from stalling the caller; it
  // changes nothing for regular files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return systemError("open", path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return systemError("fstat", path);
  // A folder's size says nothing of its content; name the real reason.
  if (S_ISDIR(status.st_mode)) return systemError("read", path, EISDIR);
  if (kind == FileKind::Regular && !S_ISREG(status.st_mode))
    return Error{"read " + path + ": not a regular file", EINVAL};
  const auto size = static_cast<std::uintmax_t>(std::max<off_t>(status.st_size, 0));
  if (size > limit) return systemError("read", path, EFBIG);
  return FileReader(fd.release(), path, limit, static_cast<std::size_t>(size));
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      limit_(other.limit_),
      sizeHint_(other.sizeHint_),
      used_(other.used_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    UniqueFd closing(std::exchange(fd_, std::exchange(other.fd_, -1)));
    path_ = std::move(other.path_);
    limit_ = other.limit_;
    sizeHint_ = other.sizeHint_;
    used_ = other.used_;
  }
  return *this;
}

FileReader::~FileReader() { UniqueFd closing(fd_); }

Result<std::size_t> FileReader::read(std::span<char> buffer) {
  // One byte more than the limit is asked for, so that a file that grew
  // past it shows at once; the limit holds on what is actually read.
  const std::size_t room = limit_ - std::min(used_, limit_);
  if (buffer.size() > room) buffer = buffer.first(room < SIZE_MAX ? room + 1 : room);
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path_);
    }
    used_ += static_cast<std::size_t>(got);
    if (used_ > limit_) return systemError("read", path_, EFBIG);
    return static_cast<std::size_t>(got);
  }
}

Result<void> FileReader::readRest(std::string& content) {
  // Reading straight into the result keeps a big schedule to a couple of
  // reads: room for the rest as the size hint tells it, and one byte more to
  // see the end (or growth) at once. Growing, the string never takes more
  // than the limit leaves, plus that one byte.
  const auto most = [this](std::size_t used) {
    const std::size_t room = limit_ - std::min(used_, limit_);
    return room < SIZE_MAX - used - 1 ? used + room + 1 : SIZE_MAX;
  };
  std::size_t used = content.size();
  const std::size_t expected = sizeHint_ - std::min(used_, sizeHint_);
  content.resize(std::min(used + expected + 1, most(used)));
  for (;;) {
    if (used == content.size()) content.resize(std::min(std::max<std::size_t>(used * 2, 4096), most(used)));
    Result<std::size_t> got = read({content.data() + used, content.size() - used});
    if (!got) {
      content.resize(used);
      return got.error();
    }
    if (*got == 0) break;
    used += *got;
  }
  content.resize(used);
  return {};
}

Result<std::string> readFile(const std::string& path, std::size_t limit, FileKind kind) {
  Result<FileReader> file = FileReader::open(path, limit, kind);
  if (!file) return file.error();
  std::string content;
  if (Result<void> read = file->readRest(content); !read) return read.error();
  return content;
}

std::optional<FileVersion> fileVersion(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileVersion{
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::uint64_t>(status.st_size),
      .modifiedNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
  };
}

}  // namespace platform
