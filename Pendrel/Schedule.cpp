/*
 * Turns a property-list tree into a list of jobs plus the environment their processes get.
 * ReadScheduleFile() reads the tree and passes it to DecodeSchedule(), which stores it in the
 * schedule before taking anything from it; decodeJob() then fills each job with views into that
 * tree. CommandArguments() copies a command out into strings of its own.
 */
#include "Pendrel/Schedule.h"

#include <algorithm>

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Kind;
using platform::plist::Value;

namespace {

ScheduledJob decodeJob(std::string_view name, const Dictionary& entry) {
  ScheduledJob job;
  job.name = name;
  // One look at each of the job's entries: most jobs have just these two.
  for (const auto& [key, value] : entry) {
    if (key == "time") {
      job.time = value.string();
    } else if (key == "command") {
      job.hasCommandEntry = true;
      const Array items = value.array();
      if (items && std::all_of(items.begin(), items.end(), [](Value v) { return v.kind() == Kind::String; }))
        job.command = items;
    }
  }
  return job;
}

}  // namespace

Schedule DecodeSchedule(platform::plist::Tree tree) {
  Schedule schedule(std::move(tree));
  // The parameter has been moved from by now, so the root must come from schedule.tree_.
  const Dictionary root = schedule.tree_.root().dictionary();
  if (const std::optional<Value> jobs = root.find("Jobs")) {
    const Dictionary named = jobs->dictionary();
    schedule.jobs.reserve(named.size());
    for (const auto& [name, entry] : named)
      if (const Dictionary job = entry.dictionary()) schedule.jobs.push_back(decodeJob(name, job));
  }
  if (const std::optional<Value> oci = root.find("oci")) {
    const Dictionary variables = oci->dictionary();
    schedule.environmentIgnored = !variables;
    if (variables) {
      // Set before the values are looked at, so an "oci" dictionary without a single string value
      // gives an empty environment, not an absent one.
      auto& environment = schedule.environment.emplace();
      for (const auto& [name, value] : variables)
        if (const std::optional<std::string_view> text = value.string()) environment.emplace_back(name, *text);
    }
  }
  return schedule;
}

platform::Result<Schedule> ReadScheduleFile(const std::string& path) {
  platform::Result<platform::plist::Tree> tree = platform::plist::readDictionaryFile(path);
  if (!tree) return tree.error();
  return DecodeSchedule(std::move(*tree));
}

std::vector<std::string> CommandArguments(const Array& command) {
  std::vector<std::string> arguments;
  arguments.reserve(command.size());
  // The dereference relies on decodeJob() keeping a command only when every item is a string.
  for (const Value item : command) arguments.emplace_back(*item.string());
  return arguments;
}
