#include "Pendrel/Schedule.h"

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

namespace {

/// The strings of an array of strings, moved out; nullopt for anything else.
std::optional<std::vector<std::string>> takeStrings(Value& value) {
  auto* items = std::get_if<Array>(&value.storage());
  if (items == nullptr) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(items->size());
  for (Value& item : *items) {
    auto* text = std::get_if<std::string>(&item.storage());
    if (text == nullptr) return std::nullopt;
    strings.push_back(std::move(*text));
  }
  return strings;
}

ScheduledJob takeJob(std::string name, Dictionary entry) {
  ScheduledJob job;
  job.name = std::move(name);
  for (auto& [key, value] : std::move(entry).takeEntries()) {
    if (key == "time") {
      if (auto* text = std::get_if<std::string>(&value.storage())) job.time = std::move(*text);
    } else if (key == "command") {
      job.hasCommandEntry = true;
      job.command = takeStrings(value);
    }
  }
  return job;
}

}  // namespace

Schedule DecodeSchedule(Dictionary root) {
  Schedule schedule;
  for (auto& [key, value] : std::move(root).takeEntries()) {
    auto* dictionary = std::get_if<Dictionary>(&value.storage());
    if (key == "Jobs" && dictionary != nullptr) {
      for (auto& [name, entry] : std::move(*dictionary).takeEntries())
        if (auto* job = std::get_if<Dictionary>(&entry.storage()))
          schedule.jobs.push_back(takeJob(std::move(name), std::move(*job)));
    } else if (key == "oci") {
      schedule.environmentIgnored = dictionary == nullptr;
      if (dictionary == nullptr) continue;
      auto& environment = schedule.environment.emplace();
      for (auto& [name, variable] : std::move(*dictionary).takeEntries())
        if (auto* text = std::get_if<std::string>(&variable.storage()))
          environment.emplace_back(std::move(name), std::move(*text));
    }
  }
  return schedule;
}

platform::Result<Schedule> ReadScheduleFile(const std::string& path) {
  std::size_t fileSize = 0;
  platform::Result<Dictionary> root = platform::plist::readDictionaryFile(path, &fileSize);
  if (!root) return root.error();
  Schedule schedule = DecodeSchedule(std::move(*root));
  schedule.fileSize = fileSize;
  return schedule;
}
