// The schedule file, decoded into jobs.
//
// The file is read whole into the property-list tree, and the schedule is
// taken from the tree, which it keeps: its jobs view the tree's texts.
// Entries of unexpected types follow fixed rules: a "Jobs" that is not a
// dictionary, or a job that is not a dictionary, gives no job; a "time" that
// is not a string is absent; a "command" that is not an array of strings is
// invalid; an "oci" that is not a dictionary is absent, and its values that
// are not strings are left out. A repeated key counts with its last value,
// and jobs come in name order, as in the tree.
#pragma once

#include "platform/PropertyList.h"
#include "platform/Result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ScheduledJob {
  std::string_view name;
  /// The "time" text; nullopt when absent or not a string.
  std::optional<std::string_view> time;
  /// The "command" array when it holds only strings; nullopt when it is
  /// missing or anything else (hasCommandEntry tells which).
  std::optional<platform::plist::Array> command;
  /// True when the job has a "command" entry, valid or not.
  bool hasCommandEntry = false;
};

/// The jobs and environment of a schedule, with the tree they view: it can
/// be moved, not copied.
class Schedule {
public:
  explicit Schedule(platform::plist::Tree tree = {}) : tree_(std::move(tree)) {}
  Schedule(Schedule&&) = default;
  Schedule& operator=(Schedule&&) = default;
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  std::vector<ScheduledJob> jobs;
  /// The root's "oci": the whole environment of job processes; nullopt when
  /// absent or not a dictionary (children inherit the agent's environment).
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  /// True when the root has an "oci" that is not a dictionary.
  bool environmentIgnored = false;

private:
  // A tree's views stay valid when it moves, and with them every text that
  // the jobs view.
  platform::plist::Tree tree_;
  friend Schedule DecodeSchedule(platform::plist::Tree tree);
};

/// DecodeSchedule - The jobs and environment of a schedule's tree, which the
/// schedule keeps: none when its root is not a dictionary.
Schedule DecodeSchedule(platform::plist::Tree tree);

/// ReadScheduleFile - The schedule in the file at `path`, in any
/// property-list form, or why there is none, as readDictionaryFile says it
/// (code ENOENT for a missing file).
platform::Result<Schedule> ReadScheduleFile(const std::string& path);

/// CommandArguments - The strings of a valid command, in order.
std::vector<std::string> CommandArguments(const platform::plist::Array& command);
