/*
 * Finds where the running program lies, which bundle holds it, and whether the file at that path
 * is still the one that runs. A part chosen at build time for the system supplies the path and the
 * identity of the running file; the functions after it cut the path back to the bundle or compare
 * the identity with a fresh stat.
 */
#include "platform/Bundle.h"

#include "platform/Files.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

using detail::systemError;

namespace {

/// A file told apart from every other one on the machine.
struct FileIdentity {
  // Inode numbers are unique only within one file system, so the device is needed as well.
  dev_t device;
  ino_t inode;
};

/// realpath(3), the answer owned.
Result<std::string> realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the answer with malloc; the pointer frees it once the
  // string has copied it.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return systemError("realpath", path);
  return std::string(resolved.get());
}

}  // namespace
}  // namespace platform

// runningExecutablePath(), the running executable's real path, and
// runningExecutableIdentity(), the file that runs, come from the system's own
// part.
#if defined(__linux__)
#include "platform/Linux/Bundle.inc"
#elif defined(__APPLE__)
#include "platform/Darwin/Bundle.inc"
#else
namespace platform {
namespace {
Result<std::string> runningExecutablePath() {
  // FIXME: BSDs answer through sysctl KERN_PROC_PATHNAME.
  return Error{"executable path: not known on this system", ENOSYS};
}
std::optional<FileIdentity> runningExecutableIdentity() { return std::nullopt; }
}  // namespace
}  // namespace platform
#endif

namespace platform {

std::string bundlePathForExecutable(std::string_view executablePath) {
  auto components = pathComponents(executablePath);
  const std::size_t count = components.size();
  // "/P/Agent.app/Contents/MacOS/Agent" has six components, "/" included; dropping the last three
  // leaves "/P/Agent.app". At least four are required so that something remains to name the
  // bundle.
  if (count >= 4 && components[count - 3] == "Contents" && components[count - 2] == "MacOS") {
    components.resize(count - 3);
  } else if (count >= 2) {
    // Outside a bundle the containing folder is the answer: "/agent" becomes "/".
    components.pop_back();
  } else if (count == 1 && components[0] != "/") {
    return ".";  // a bare name lies in the current folder
  }
  return pathFromComponents(components);
}

Result<std::string> mainBundlePath() {
  auto executable = runningExecutablePath();
  if (!executable) return executable.error();
  return bundlePathForExecutable(*executable);
}

Result<std::string> mainExecutablePath() { return runningExecutablePath(); }

ExecutableOnDisk mainExecutableOnDisk() {
  const std::optional<FileIdentity> running = runningExecutableIdentity();
  const Result<std::string> path = runningExecutablePath();
  if (!running || !path) return ExecutableOnDisk::unknown;
  struct stat onDisk {};
  if (::stat(path->c_str(), &onDisk) != 0) {
    // Only these two errors show that nothing lies at the path; another one, such as a denied
    // search, leaves the question open.
    if (errno != ENOENT && errno != ENOTDIR) return ExecutableOnDisk::unknown;
    const std::size_t slash = path->rfind('/');
    struct stat folder {};
    // errno is read here only after the second stat has failed, so it tells about the folder and
    // not the file. Any other error on the folder counts as removed, not uninstalled.
    const bool folderGone = slash != std::string::npos && ::stat(path->substr(0, slash).c_str(), &folder) != 0 &&
                            (errno == ENOENT || errno == ENOTDIR);
    return folderGone ? ExecutableOnDisk::uninstalled : ExecutableOnDisk::removed;
  }
  return onDisk.st_dev == running->device && onDisk.st_ino == running->inode ? ExecutableOnDisk::same
                                                                             : ExecutableOnDisk::replaced;
}

std::string executablePathAsStarted() {
#if defined(__GLIBC__)
  // glibc keeps argv[0] in this global, so the answer does not depend on main handing its
  // arguments over.
  return program_invocation_name;
#else
  return getprogname();
#endif
}

}  // namespace platform
