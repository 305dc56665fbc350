// The road from schedule bytes to due jobs, as the tick walks it: read any of
// the three forms into a tree, decode the schedule from it, split and match
// every job's time expression.
//
// Besides crashes, hangs and runaway memory, it checks the schedule against
// the property-list tree of the same bytes: there is a schedule exactly when
// the root is a dictionary; each job is a dictionary entry of "Jobs", in key
// order, its time is exactly its "time" string, its command is exactly a
// "command" array of strings, and the environment is exactly the string
// entries of "oci".
#include "Pendrel/Schedule.h"
#include "Pendrel/TimeExpression.h"
#include "platform/PropertyList.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Tree;
using platform::plist::Value;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "schedule decoding: %s\n", what);
  std::abort();
}

// The edges of every field, and an ordinary working day.
constexpr CurrentTimeFields kCurrentFields[] = {
    {"0", "0", "1", "1", "0"},
    {"59", "23", "31", "12", "6"},
    {"30", "12", "15", "6", "1"},
};

bool isArrayOfStrings(Value value) {
  const Array array = value.array();
  return array && std::all_of(array.begin(), array.end(), [](Value v) { return v.string().has_value(); });
}

void checkJob(const ScheduledJob& job, const Dictionary& jobs) {
  const std::optional<Value> entry = jobs.find(job.name);
  if (!entry || !entry->dictionary()) fail("a job that is no dictionary entry of Jobs");
  const std::optional<Value> time = entry->dictionary().find("time");
  const std::optional<std::string_view> timeText = time ? time->string() : std::nullopt;
  if (job.time != timeText) fail("a time that is not the job's time string");
  const std::optional<Value> command = entry->dictionary().find("command");
  const bool validCommand = command && isArrayOfStrings(*command);
  if (job.command.has_value() != validCommand) fail("a command that is not the job's array of strings");
  if (job.hasCommandEntry != command.has_value()) fail("a command entry that the job does not hold");
  if (validCommand) {
    const Array strings = command->array();
    if (job.command->size() != strings.size() ||
        !std::equal(strings.begin(), strings.end(), job.command->begin(),
                    [](Value v, Value argument) { return *v.string() == *argument.string(); }))
      fail("a command that is not the job's array of strings");
  }

  const TimeFieldTexts fields = SplitTimeExpression(job.time);
  for (const CurrentTimeFields& current : kCurrentFields) (void)TimeExpressionMatches(fields, current);
}

void checkEnvironment(const Schedule& schedule, const Dictionary& root) {
  const std::optional<Value> oci = root.find("oci");
  const Dictionary variables = oci ? oci->dictionary() : Dictionary();
  if (schedule.environment.has_value() != static_cast<bool>(variables)) fail("an environment without a dictionary oci");
  if (schedule.environmentIgnored != (oci && !variables)) fail("an oci ignored wrongly");
  if (!variables) return;
  const auto strings = static_cast<std::size_t>(std::count_if(
      variables.begin(), variables.end(), [](const Dictionary::Entry& e) { return e.value.string().has_value(); }));
  if (schedule.environment->size() != strings) fail("an environment that is not the string entries of oci");
  for (const auto& [name, value] : *schedule.environment) {
    const std::optional<Value> original = variables.find(name);
    if (!original || original->string() != std::optional<std::string_view>(value))
      fail("an environment variable that oci does not hold");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // One tree to decode, and one of the same bytes to check the schedule by.
  platform::Result<Tree> decoded = platform::plist::parse(bytes);
  const platform::Result<Tree> tree = platform::plist::parse(bytes);
  if (!decoded || !tree || !tree->root().dictionary()) return 0;
  const Dictionary dictionary = tree->root().dictionary();
  const Schedule schedule = DecodeSchedule(std::move(*decoded));

  const std::optional<Value> jobsValue = dictionary.find("Jobs");
  const Dictionary jobs = jobsValue ? jobsValue->dictionary() : Dictionary();
  const auto dictionaries = static_cast<std::size_t>(std::count_if(
      jobs.begin(), jobs.end(), [](const Dictionary::Entry& e) { return static_cast<bool>(e.value.dictionary()); }));
  if (schedule.jobs.size() != dictionaries) fail("jobs that are not the dictionary entries of Jobs");
  if (std::adjacent_find(schedule.jobs.begin(), schedule.jobs.end(), [](const ScheduledJob& a, const ScheduledJob& b) {
        return !(a.name < b.name);
      }) != schedule.jobs.end())
    fail("jobs out of name order, or a name twice");
  for (const ScheduledJob& job : schedule.jobs) checkJob(job, jobs);
  checkEnvironment(schedule, dictionary);
  return 0;
}
