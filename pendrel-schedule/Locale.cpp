#include "pendrel-schedule/Locale.h"

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include <unistd.h>

namespace inspector {

namespace {

/// systemctl through PATH, as a user running it would get it.
std::optional<std::string> findSystemctl() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      const std::string candidate = platform::appendPathComponent(folder, "systemctl");
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace

WeekLocale ResolveWeekLocale(const EnvironmentLookup& lookup) {
  WeekLocale locale{.name = "C", .variable = ""};
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"})
    if (std::optional<std::string> value = lookup(variable); value && !value->empty()) {
      locale.name = *value;
      locale.variable = variable;
      break;
    }
  const std::optional<int> first = platform::localeFirstWeekdayOf(locale.name);
  locale.installed = first.has_value();
  locale.firstWeekday = first.value_or(0);
  return locale;
}

WeekLocale OwnWeekLocale() {
  WeekLocale locale = ResolveWeekLocale([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  // The agent's own reading of the environment, LOCPATH included.
  locale.firstWeekday = platform::localeFirstWeekday();
  return locale;
}

EnvironmentLookup EnvironmentLookupIn(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  return [shared](std::string_view name) -> std::optional<std::string> {
    std::string_view rest = *shared;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
        std::string_view value = line.substr(name.size() + 1);
        // systemctl quotes values with special characters; a locale name has none.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return std::nullopt;
  };
}

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
}

}  // namespace

AdoptedEnvironment::AdoptedEnvironment(const EnvironmentLookup& lookup) {
  for (const char* name : {"TZ", "LC_ALL", "LC_TIME", "LANG", "LOCPATH"}) {
    const std::optional<std::string> value = lookup(name);
    // A LOCPATH of this process's own finds the same locales by name.
    if (!value && std::string_view(name) == "LOCPATH") continue;
    saved_.emplace_back(name, variable(name));
    setVariable(name, value);
  }
  ::tzset();
}

AdoptedEnvironment::~AdoptedEnvironment() {
  for (const auto& [name, value] : saved_) setVariable(name, value);
  ::tzset();
}

std::optional<std::string> QueryManagerEnvironment() {
  const std::optional<std::string> systemctl = findSystemctl();
  if (!systemctl) return std::nullopt;
  platform::Result<std::string> output =
      platform::runForOutput({.path = *systemctl, .arguments = {"--user", "--no-pager", "show-environment"}},
                             std::chrono::seconds(2), 1 << 20);
  if (!output) return std::nullopt;
  return std::move(*output);
}

}  // namespace inspector
