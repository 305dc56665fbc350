// One agent per user and product. Two agents would each start every due job,
// so a second one, started by a desktop's autostart beside the systemd unit
// or by hand, leaves before its first tick. The lock dies with its holder,
// so a crashed agent never keeps the next one out.
#include "Pendrel/PDAppDelegate.h"

#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"
#include "platform/UserFolders.h"

#include <cerrno>
#include <optional>
#include <string>

namespace {

/// The product data folder as DorvaneApplicationSupportFolder() finds it,
/// but without its log line: the first tick, a moment later, says what is
/// wrong with it.
std::optional<std::string> QuietProductDataFolder() {
  std::optional<std::string> path = DorvaneApplicationSupportPath();
  if (!path || !platform::createFolders(*path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> InstanceLockPath() {
  const std::optional<std::string> id = AppIDByServerType(GetServerTypeForCurrentApp());
  if (!id) return std::nullopt;
  std::optional<std::string> folder = platform::runtimeFolder();
  if (!folder) folder = QuietProductDataFolder();
  if (!folder) return std::nullopt;
  return platform::appendPathComponent(*folder, *id + ".Pendrel.lock");
}

bool ClaimSoleAgent(std::optional<platform::InstanceLock>& held) {
  const std::optional<std::string> id = AppIDByServerType(GetServerTypeForCurrentApp());
  // A build without a product: the first tick says so and stops for good.
  if (!id) return true;
  const std::string agentID = *id + ".Pendrel";
  const std::optional<std::string> path = InstanceLockPath();
  if (!path) {
    platform::log("error: no folder for the lock of " + agentID + "; running without it");
    return true;
  }
  platform::Result<platform::InstanceLock> lock = platform::InstanceLock::tryLock(*path);
  if (lock) {
    held.emplace(std::move(*lock));
    return true;
  }
  if (lock.error().code == EWOULDBLOCK) {
    const std::optional<pid_t> holder = platform::InstanceLock::recordedHolder(*path);
    platform::log("error: another agent runs for " + agentID +
                  (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) + "; this one ends");
    return false;
  }
  platform::log("error: no lock for " + agentID + ": " + lock.error().message + "; running without it");
  return true;
}
