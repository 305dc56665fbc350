#include "Pendrel/UpgradeCheck.h"

#include <cerrno>
#include <utility>

platform::OutputRun CheckAgentExecutable(platform::RunLoop& loop, const std::string& path,
                                         std::function<void(std::optional<platform::Error>)> answered) {
  // A file that cannot tell its version would not run as the agent either:
  // one still being written, one for another machine, one that crashes or
  // exits at once. Going on in it would end the agent.
  if (const platform::Result<void> whole = platform::checkWholeExecutable(path); !whole) {
    answered(whole.error());
    return {};
  }
  return platform::runForOutput(
      loop, {.path = path, .arguments = {"--version"}}, kUpgradeCheckTime, 4096,
      [answered = std::move(answered)](const platform::Result<std::string>& version) {
        if (!version)
          return answered(platform::Error{"it does not run: " + version.error().message, version.error().code});
        if (!version->starts_with("Pendrel "))
          return answered(platform::Error{"its --version names no agent", ENOEXEC});
        answered(std::nullopt);
      });
}
