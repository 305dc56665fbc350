// Per-user folders.
#pragma once

#include "platform/Result.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// homeFolder - $HOME when it is an absolute path, else the password
/// database's entry for the real user; nullopt when neither gives one. A
/// relative or empty HOME counts as unset: nothing is ever resolved against
/// the working folder.
std::optional<std::string> homeFolder();

/// applicationDataFolder - The current user's folder for application data:
/// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share (on
/// macOS <home>/Library/Application Support). Created with every missing
/// folder above it when missing. Fails when there is no home folder or the
/// folder can be neither found nor created. No trailing "/".
Result<std::string> applicationDataFolder();

/// applicationDataFolderPath - Where applicationDataFolder lies, looked up
/// without creating anything; nullopt when there is no home folder.
std::optional<std::string> applicationDataFolderPath();

/// groupContainerFolder - The folder of the group container `name`, which
/// programs of one team share: on macOS <home>/Library/Group Containers/<name>
/// (reached from a sandboxed process's own home too), elsewhere
/// <application data folder>/Group Containers/<name>, where the other
/// programs look as well. Not created; fails when there is no home folder.
Result<std::string> groupContainerFolder(const std::string& name);

/// expandTilde - A leading "~" or "~/" becomes the home folder; nothing else
/// changes (".." stays). Without a home folder the path is returned as is.
std::string expandTilde(std::string_view path);

}  // namespace platform
