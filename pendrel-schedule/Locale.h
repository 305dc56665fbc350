// Which locale's week the agent counts day of week from. Under a systemd
// user manager the agent takes the manager's environment, not the terminal's,
// so the two are compared.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

/// EnvironmentLookupIn - A lookup in `systemctl show-environment` output:
/// one NAME=VALUE a line.
EnvironmentLookup EnvironmentLookupIn(std::string text);

/// QueryManagerEnvironment - What `systemctl --user show-environment` says
/// (started without a shell, with a time limit); nullopt when there is no
/// systemctl or no user manager answers.
std::optional<std::string> QueryManagerEnvironment();

}  // namespace inspector
