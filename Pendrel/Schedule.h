// The schedule file, decoded into the jobs of one tick.
//
// The views point into the property-list tree they were decoded from, which
// must outlive them. Entries of unexpected types follow fixed rules:
// a "Jobs" that is not a dictionary, or a job that is not a dictionary, gives
// no job; a "time" that is not a string is absent; a "command" that is not an
// array of strings is invalid; an "oci" that is not a dictionary is absent,
// and its values that are not strings are left out.
#pragma once

#include "platform/PropertyList.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ScheduledJob {
  std::string_view name;
  /// The "time" text; nullopt when absent or not a string.
  std::optional<std::string_view> time;
  /// The "command" entry when it is an array of strings; nullptr when it is
  /// missing or anything else.
  const platform::plist::Array* command = nullptr;
};

struct Schedule {
  std::vector<ScheduledJob> jobs;
  /// The root's "oci": the whole environment of job processes; nullopt when
  /// absent (children inherit the agent's environment).
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
};

/// DecodeSchedule - The jobs and environment of a schedule's root dictionary.
Schedule DecodeSchedule(const platform::plist::Dictionary& root);

/// CommandArguments - The strings of a valid command, in order.
std::vector<std::string> CommandArguments(const platform::plist::Array& command);
