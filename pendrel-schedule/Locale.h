// Which locale's week and which zone the agent's clock follows. Under a
// systemd user manager the agent takes the manager's environment, not the
// terminal's, so the inspector takes it too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inspector {

/// The locale that the LC_TIME category resolves to, and its week.
struct WeekLocale {
  /// "C" when none of LC_ALL, LC_TIME and LANG is set.
  std::string name;
  /// Which variable gave it: "LC_ALL", "LC_TIME", "LANG", or "" for none.
  std::string variable;
  /// 0 Sunday to 6 Saturday.
  int firstWeekday = 0;
  /// False when no such locale is installed (the week then starts on Sunday).
  bool installed = true;
};

/// An environment lookup: the value of a variable, nullopt when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// ResolveWeekLocale - The locale as POSIX resolves LC_TIME from `lookup`
/// (the first of LC_ALL, LC_TIME, LANG that is set and not empty).
WeekLocale ResolveWeekLocale(const EnvironmentLookup& lookup);

/// OwnWeekLocale - The same for this process's environment.
WeekLocale OwnWeekLocale();

/// EnvironmentLookupIn - A lookup in a manager's environment as
/// QueryManagerEnvironment gives it: one NAME=VALUE a line.
EnvironmentLookup EnvironmentLookupIn(std::string text);

/// While it lives, this process's clock and week follow another environment:
/// TZ, LC_ALL, LC_TIME and LANG are set to its values (unset where it has
/// none), and LOCPATH too where it sets one; the old values come back when
/// it ends. The inspector is one thread, and the agent's clock and week are
/// read from the environment (platform::localTimeFields,
/// platform::localeFirstWeekday), so this is how its answers become those of
/// an agent with that environment.
class AdoptedEnvironment {
public:
  explicit AdoptedEnvironment(const EnvironmentLookup& lookup);
  ~AdoptedEnvironment();
  AdoptedEnvironment(const AdoptedEnvironment&) = delete;
  AdoptedEnvironment& operator=(const AdoptedEnvironment&) = delete;

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// QueryManagerEnvironment - The systemd user manager's environment, its
/// Environment property read over the user bus (sd-bus), one NAME=VALUE a
/// line; nullopt when no user bus or no manager answers within two seconds.
std::optional<std::string> QueryManagerEnvironment();

}  // namespace inspector
