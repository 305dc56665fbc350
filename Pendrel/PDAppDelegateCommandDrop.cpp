// The command drop: hands a text to the main application as the next
// numbered command file in the job folder that the two programs share.
//
// The main application reads and removes command files on its own schedule,
// so a command file must never be overwritten, never be reached through a
// planted link and never be left half-written. The folder is shared without
// a lock: the chosen name is claimed by the exclusive create itself, and a
// name that someone else claimed since the probe moves the drop on to the
// next free number.
#include "Pendrel/PDAppDelegate.h"

#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/UserFolders.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::Error;
using platform::Result;

/// The number in "%d.cmd": a 32-bit signed integer, counted from 1.
using CommandNumber = std::int32_t;

constexpr std::string_view kTeamIdentifier = "Q4XR8TJ2LM";

/// "com.kelvra.DorvanePG12" => "Q4XR8TJ2LM.com.kelvra.DorvanePG12.scheduleGroup"
std::string groupContainerName(const std::string& appID) {
  std::string name(kTeamIdentifier);
  return name + "." + appID + ".scheduleGroup";
}

/// The job folder of this build's main application; an error when the build's
/// server type names no application.
Result<std::string> jobFolderPath() {
  const ServerType type = GetServerTypeForCurrentApp();
  const std::optional<std::string> appID = AppIDByServerType(type);
  if (!appID) return Error{"no application identifier for server type " + std::to_string(type), EINVAL};
  Result<std::string> container = platform::groupContainerFolder(groupContainerName(*appID));
  if (!container) return container.error();
  return platform::appendPathComponent(*container, "job");
}

/// (folder, 3) => <folder>/3.cmd
std::string commandFilePath(const std::string& folder, CommandNumber number) {
  return platform::appendPathComponent(folder, std::to_string(number) + ".cmd");
}

/// The lowest number from `first` on whose name no entry holds (a folder
/// counts as taken); nullopt when the 32-bit numbers run out first.
std::optional<CommandNumber> firstFreeNumber(const std::string& folder, CommandNumber first) {
  for (CommandNumber number = first;; ++number) {
    if (!platform::exists(commandFilePath(folder, number))) return number;
    if (number == std::numeric_limits<CommandNumber>::max()) return std::nullopt;
  }
}

/// The free number after `taken`, for when `taken` was claimed under us.
std::optional<CommandNumber> nextFreeNumber(const std::string& folder, CommandNumber taken) {
  if (taken == std::numeric_limits<CommandNumber>::max()) return std::nullopt;
  return firstFreeNumber(folder, taken + 1);
}

Result<void> dropCommand(std::string_view text) {
  Result<std::string> folder = jobFolderPath();
  if (!folder) return folder.error();
  // The name is chosen before the folder is made, so a missing folder gives 1.cmd.
  std::optional<CommandNumber> number = firstFreeNumber(*folder, 1);
  if (Result<void> made = platform::createFolders(*folder); !made) return made;
  while (number) {
    Result<void> written = platform::writeFileExclusive(commandFilePath(*folder, *number), text);
    if (written || written.error().code != EEXIST) return written;
    // Another writer took the name since the probe, or a dangling link holds
    // it (the probe follows links, the exclusive create does not).
    number = nextFreeNumber(*folder, *number);
  }
  return Error{"no free command file number in " + *folder, EOVERFLOW};
}

}  // namespace

void PDAppDelegate::writeCmdFile(std::string_view text) {
  if (Result<void> dropped = dropCommand(text); !dropped)
    platform::log("error in writing file: " + platform::outsideText(dropped.error().message));
}
