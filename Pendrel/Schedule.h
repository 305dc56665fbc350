// The schedule file, decoded into jobs.
//
// The file is read whole into the property-list tree, and the schedule is
// taken from the tree. Entries of unexpected types follow fixed rules: a
// "Jobs" that is not a dictionary, or a job that is not a dictionary, gives
// no job; a "time" that is not a string is absent; a "command" that is not
// an array of strings is invalid; an "oci" that is not a dictionary is
// absent, and its values that are not strings are left out. A repeated key
// counts with its last value, and jobs come in name order, as in the tree.
#pragma once

#include "platform/PropertyList.h"
#include "platform/Result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct ScheduledJob {
  std::string name;
  /// The "time" text; nullopt when absent or not a string.
  std::optional<std::string> time;
  /// The "command" strings when it is an array of strings; nullopt when it
  /// is missing or anything else (hasCommandEntry tells which).
  std::optional<std::vector<std::string>> command;
  /// True when the job has a "command" entry, valid or not.
  bool hasCommandEntry = false;
};

/// The jobs and environment of a schedule.
struct Schedule {
  std::vector<ScheduledJob> jobs;
  /// The root's "oci": the whole environment of job processes; nullopt when
  /// absent or not a dictionary (children inherit the agent's environment).
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  /// True when the root has an "oci" that is not a dictionary.
  bool environmentIgnored = false;
  /// The size of the file it was read from (0 when decoded from a tree).
  std::size_t fileSize = 0;
};

/// DecodeSchedule - The jobs and environment of a schedule's root
/// dictionary, whose texts it takes over.
Schedule DecodeSchedule(platform::plist::Dictionary root);

/// ReadScheduleFile - The schedule in the file at `path`, in any
/// property-list form, or why there is none, as readDictionaryFile says it
/// (code ENOENT for a missing file).
platform::Result<Schedule> ReadScheduleFile(const std::string& path);
