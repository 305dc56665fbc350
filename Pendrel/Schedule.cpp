#include "Pendrel/Schedule.h"

#include <algorithm>

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

namespace {

ScheduledJob decodeJob(std::string_view name, const Dictionary& entry) {
  ScheduledJob job;
  job.name = name;
  if (const Value* time = entry.find("time"); time != nullptr && time->string() != nullptr) job.time = *time->string();
  if (const Value* command = entry.find("command")) {
    job.hasCommandEntry = true;
    const Array* items = command->array();
    if (items != nullptr && std::all_of(items->begin(), items->end(), [](const Value& v) { return v.string(); }))
      job.command = items;
  }
  return job;
}

}  // namespace

Schedule DecodeSchedule(Dictionary root) {
  Schedule schedule(std::move(root));
  const Dictionary& tree = schedule.root_;
  if (const Value* jobs = tree.find("Jobs"); jobs != nullptr && jobs->dictionary() != nullptr) {
    schedule.jobs.reserve(jobs->dictionary()->size());
    for (const auto& [name, entry] : *jobs->dictionary())
      if (const Dictionary* job = entry.dictionary()) schedule.jobs.push_back(decodeJob(name, *job));
  }
  if (const Value* oci = tree.find("oci")) {
    schedule.environmentIgnored = oci->dictionary() == nullptr;
    if (const Dictionary* variables = oci->dictionary()) {
      auto& environment = schedule.environment.emplace();
      for (const auto& [name, value] : *variables)
        if (const std::string* text = value.string()) environment.emplace_back(name, *text);
    }
  }
  return schedule;
}

platform::Result<Schedule> ReadScheduleFile(const std::string& path) {
  platform::plist::ReadSize size;
  platform::Result<Dictionary> root = platform::plist::readDictionaryFile(path, size);
  if (!root) return root.error();
  Schedule schedule = DecodeSchedule(std::move(*root));
  schedule.size = size;
  return schedule;
}

std::vector<std::string> CommandArguments(const Array& command) {
  std::vector<std::string> arguments;
  arguments.reserve(command.size());
  for (const Value& item : command) arguments.push_back(*item.string());
  return arguments;
}
