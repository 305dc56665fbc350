#include "platform/Bundle.h"

#include "platform/Files.h"
#include "platform/SystemError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace platform {

using detail::systemError;

namespace {

/// realpath(3), the answer owned.
Result<std::string> realPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return systemError("realpath", path);
  return std::string(resolved.get());
}

#ifdef __linux__
/// The executable's path as the kernel keeps it. When the file has been
/// replaced or removed since the start (an update in place), the kernel
/// appends " (deleted)" and realpath fails; the path where it lay is still
/// the right one to take the bundle from.
Result<std::string> runningExecutablePath() {
  static constexpr const char* kSelf = "/proc/self/exe";
  if (auto resolved = realPath(kSelf)) return resolved;
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(kSelf, buffer, sizeof buffer);
  if (length < 0) return systemError("readlink", kSelf);
  if (static_cast<std::size_t>(length) == sizeof buffer) return systemError("readlink", kSelf, ENAMETOOLONG);
  std::string path(buffer, static_cast<std::size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}
#elif defined(__APPLE__)
Result<std::string> runningExecutablePath() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return Error{"_NSGetExecutablePath failed", ENAMETOOLONG};
  return realPath(buffer.data());
}
#else
Result<std::string> runningExecutablePath() {
  // FIXME: BSDs answer through sysctl KERN_PROC_PATHNAME.
  return Error{"executable path: not known on this system", ENOSYS};
}
#endif

}  // namespace

std::string bundlePathForExecutable(std::string_view executablePath) {
  auto components = pathComponents(executablePath);
  const std::size_t count = components.size();
  if (count >= 4 && components[count - 3] == "Contents" && components[count - 2] == "MacOS") {
    components.resize(count - 3);
  } else if (count >= 2) {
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

std::string executablePathAsStarted() {
#if defined(__GLIBC__)
  return program_invocation_name;
#else
  return getprogname();
#endif
}

}  // namespace platform
