// The program around the report: options, finding and reading the file.
#include "pendrel-schedule/Explain.h"

#include "Pendrel/PDAppDelegate.h"
#include "platform/Files.h"

#include <charconv>
#include <variant>

namespace inspector {

namespace {

constexpr const char* kUsage =
    "usage: pendrel-schedule [--file PATH] [--json] [--count N]\n"
    "       pendrel-schedule --explain \"EXPR\" [--json] [--count N]\n"
    "Explains the agent's schedule file (by default the one in the product data\n"
    "folder): each job's fields, next due times, command and environment names,\n"
    "and what may surprise. Starts nothing.\n"
    "Exit status: 0 fine, 1 a job is never due, 2 the file cannot be read,\n"
    "64 a usage error.\n";

constexpr int kMaxCount = 1000;

struct Options {
  std::optional<std::string> file;
  std::optional<std::string> explain;
  bool json = false;
  bool help = false;
  int count = 5;
};

/// Options, or a message saying what is wrong with them.
std::variant<Options, std::string> parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    auto value = [&](std::optional<std::string>& into) -> bool {
      if (i + 1 >= arguments.size()) return false;
      into = arguments[++i];
      return true;
    };
    if (argument == "--json") {
      options.json = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--file") {
      if (!value(options.file)) return "--file needs a path";
    } else if (argument == "--explain") {
      if (!value(options.explain)) return "--explain needs an expression";
    } else if (argument == "--count") {
      std::optional<std::string> text;
      if (!value(text)) return "--count needs a number";
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), options.count);
      if (error != std::errc() || end != text->data() + text->size() || options.count < 0 || options.count > kMaxCount)
        return "--count takes a number from 0 to " + std::to_string(kMaxCount);
    } else {
      return "unknown option " + argument;
    }
  }
  if (options.file && options.explain) return "--file and --explain exclude each other";
  return options;
}

/// The schedule file's path: the one given, or the agent's own. Only the
/// latter may create folders, as the agent itself does.
std::optional<std::string> schedulePath(const Options& options) {
  if (options.file) return options.file;
  if (std::optional<std::string> folder = DorvaneApplicationSupportFolder()) return *folder + "/schedule.plist";
  return std::nullopt;
}

/// The schedule, or why there is none. The file is read as the agent reads
/// it, so what is refused here is what the agent sees no jobs in.
std::variant<Schedule, std::string> readSchedule(const std::string& path) {
  platform::Result<Schedule> schedule = ReadScheduleFile(path);
  if (!schedule) return path + ": " + schedule.error().message;
  return std::move(*schedule);
}

int unreadable(std::ostream& out, std::ostream& err, const Options& options, const std::string& path,
               const std::string& why) {
  err << "pendrel-schedule: cannot read the schedule: " << why << '\n';
  if (options.json) {
    ScheduleReport report;
    report.path = path;
    report.warnings.push_back({"unreadable", why});
    FormatJson(out, report);
  }
  return kExitUnreadable;
}

}  // namespace

int RunInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 platform::Instant now) {
  const std::variant<Options, std::string> parsed = parseOptions(arguments);
  if (const std::string* problem = std::get_if<std::string>(&parsed)) {
    err << "pendrel-schedule: " << *problem << '\n' << kUsage;
    return kExitUsage;
  }
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    out << kUsage;
    return kExitOk;
  }
  const InspectOptions inspect{.from = now, .count = options.count};

  if (options.explain) {
    const JobReport job = InspectExpression(*options.explain, inspect);
    options.json ? FormatJson(out, job) : FormatText(out, job);
    return job.neverDue ? kExitNeverDue : kExitOk;
  }

  const std::optional<std::string> path = schedulePath(options);
  if (!path) return unreadable(out, err, options, "", "no product data folder (is HOME set?)");
  std::variant<Schedule, std::string> schedule = readSchedule(*path);
  if (const std::string* why = std::get_if<std::string>(&schedule)) return unreadable(out, err, options, *path, *why);

  const ScheduleReport report = InspectSchedule(std::get<Schedule>(schedule), *path, inspect);
  options.json ? FormatJson(out, report) : FormatText(out, report);
  for (const JobReport& job : report.jobs)
    if (job.neverDue) return kExitNeverDue;
  return kExitOk;
}

}  // namespace inspector
