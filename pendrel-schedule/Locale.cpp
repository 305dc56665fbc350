/*
 * Resolves which locale sets the first day of the week, and lets the process take on another
 * environment's zone and week for a while. The user manager's environment is fetched over the bus
 * as one text, EnvironmentLookupIn turns such a text into a lookup, and both the resolver and
 * AdoptedEnvironment take a lookup. The state they share is the process environment itself:
 * adopting writes it, ending puts back what was saved, and tzset follows both so that the zone is
 * read again.
 */
#include "pendrel-schedule/Locale.h"

#include "platform/Clock.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#include <systemd/sd-bus.h>

#include <unistd.h>

namespace inspector {

WeekLocale ResolveWeekLocale(const EnvironmentLookup& lookup) {
  WeekLocale locale{.name = "C", .variable = ""};
  // The order is the precedence, and an empty value counts as unset: with LC_ALL empty, LC_TIME
  // unset and LANG=C.UTF-8, the loop goes on to LANG.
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
  // Copies of the returned function share one text, and the views cut from it below stay valid
  // while a copy lives.
  auto shared = std::make_shared<const std::string>(std::move(text));
  return [shared](std::string_view name) -> std::optional<std::string> {
    std::string_view rest = *shared;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // The size test keeps the index in range, and the '=' test keeps LANG from matching a
      // LANGUAGE= line.
      if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
        std::string_view value = line.substr(name.size() + 1);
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
    // Read before setVariable overwrites it; a saved nullopt makes the destructor unset the name
    // again.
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
  sd_bus* opened = nullptr;
  if (sd_bus_open_user(&opened) < 0) return std::nullopt;
  const std::unique_ptr<sd_bus, sd_bus* (*)(sd_bus*)> bus(opened, sd_bus_flush_close_unref);
  // A manager that does not answer within two seconds is taken for none.
  sd_bus_set_method_call_timeout(bus.get(), 2'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char** assignments = nullptr;
  const int status = sd_bus_get_property_strv(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                              "org.freedesktop.systemd1.Manager", "Environment", &error, &assignments);
  sd_bus_error_free(&error);
  if (status < 0) return std::nullopt;
  std::string text;
  // sd-bus hands the array and its strings to the caller, so each string is freed here and the
  // array after the loop; an empty environment gives an empty text, not nullopt.
  for (char** assignment = assignments; assignment && *assignment; ++assignment) {
    text += *assignment;
    text += '\n';
    std::free(*assignment);
  }
  std::free(assignments);
  return text;
}

}  // namespace inspector
