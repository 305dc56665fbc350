#include "platform/UserFolders.h"

#include "platform/Files.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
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
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
}

/// Where the application-data folder lies, before it is made.
std::optional<std::string> applicationDataPath() {
#ifdef __APPLE__
  const auto home = homeFolder();
  if (!home) return std::nullopt;
  return appendPathComponent(*home, "Library/Application Support");
#else
  // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base
  // directory rules ask.
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') return pathFromComponents(pathComponents(dataHome));
  const auto home = homeFolder();
  if (!home) return std::nullopt;
  return appendPathComponent(*home, ".local/share");
#endif
}

}  // namespace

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
  if (auto made = createDirectories(*path); !made) return made.error();
  return std::move(*path);
}

std::optional<std::string> applicationDataFolderPath() { return applicationDataPath(); }

std::optional<std::string> runtimeFolder() {
  // Anyone may set the variable; only a folder of the user's own is private
  // to the user's processes, so anything else is not used.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  struct stat status{};
  if (::stat(runtime, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) return std::nullopt;
  return pathFromComponents(pathComponents(runtime));
}

}  // namespace platform
