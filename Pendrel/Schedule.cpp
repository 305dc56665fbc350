#include "Pendrel/Schedule.h"

#include <algorithm>

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

namespace {

bool isArrayOfStrings(const Array& array) {
  return std::all_of(array.begin(), array.end(), [](const Value& v) { return v.string() != nullptr; });
}

ScheduledJob decodeJob(std::string_view name, const Dictionary& job) {
  ScheduledJob decoded;
  decoded.name = name;
  if (const Value* time = job.find("time"))
    if (const std::string* text = time->string()) decoded.time = *text;
  if (const Value* command = job.find("command"))
    if (const Array* arguments = command->array(); arguments && isArrayOfStrings(*arguments))
      decoded.command = arguments;
  return decoded;
}

}  // namespace

Schedule DecodeSchedule(const Dictionary& root) {
  Schedule schedule;
  if (const Value* jobsValue = root.find("Jobs")) {
    if (const Dictionary* jobs = jobsValue->dictionary()) {
      schedule.jobs.reserve(jobs->size());
      for (const auto& [name, value] : *jobs)
        if (const Dictionary* job = value.dictionary()) schedule.jobs.push_back(decodeJob(name, *job));
    }
  }
  if (const Value* ociValue = root.find("oci")) {
    if (const Dictionary* oci = ociValue->dictionary()) {
      auto& environment = schedule.environment.emplace();
      environment.reserve(oci->size());
      for (const auto& [name, value] : *oci)
        if (const std::string* text = value.string()) environment.emplace_back(name, *text);
    }
  }
  return schedule;
}

std::vector<std::string> CommandArguments(const Array& command) {
  std::vector<std::string> arguments;
  arguments.reserve(command.size());
  for (const Value& v : command)
    if (const std::string* text = v.string()) arguments.push_back(*text);
  return arguments;
}
