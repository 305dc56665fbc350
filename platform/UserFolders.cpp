#include "platform/UserFolders.h"

#include "platform/Files.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {

/// The home folder that the password database gives the real user.
std::optional<std::string> passwordDatabaseHome() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  // Entries may outgrow the suggested size (long GECOS fields, NSS modules):
  // grow on ERANGE, up to a bound.
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::string(found->pw_dir);
  }
}

}  // namespace
}  // namespace platform

// applicationDataPath(), where the application data folder lies before it is
// made, and groupContainerFolder() come from the system's own part.
#if defined(__APPLE__)
#include "platform/Darwin/UserFolders.inc"
#else
#include "platform/Linux/UserFolders.inc"
#endif

namespace platform {

std::optional<std::string> homeFolder() {
  // A relative HOME would be resolved against the working folder: it counts
  // as unset, as an empty one does.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  return passwordDatabaseHome();
}

Result<std::string> applicationDataFolder() {
  auto path = applicationDataPath();
  if (!path) return Error{"application data folder: no home folder", ENOENT};
  if (auto made = createFolders(*path); !made) return made.error();
  return std::move(*path);
}

std::optional<std::string> applicationDataFolderPath() { return applicationDataPath(); }

std::string expandTilde(std::string_view path) {
  if (path.empty() || path.front() != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
  const auto home = homeFolder();
  if (!home) return std::string(path);
  return appendPathComponent(*home, path.substr(1));
}

}  // namespace platform
