// The program around the report: finding and reading the file, the views and the exit status.
#include "pendrel-schedule/Run.h"

#include "Pendrel/Identity.h"
#include "pendrel-schedule/AgentStatus.h"
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Explain.h"
#include "pendrel-schedule/History.h"
#include "pendrel-schedule/HistoryFormat.h"
#include "pendrel-schedule/Journal.h"
#include "pendrel-schedule/Options.h"
#include "pendrel-schedule/Report.h"
#include "pendrel-schedule/Watch.h"
#include "pendrel-schedule/Week.h"
#include "platform/Bundle.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserFolders.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <tuple>
#include <variant>

#include <sys/ioctl.h>
#include <unistd.h>

namespace inspector {

namespace {

/// Up to this many jobs the full explanation fits a terminal.
constexpr std::size_t kFewJobs = 3;

/// What is read and how it is named in messages.
struct Source {
  std::string path;  // "" for standard input
  std::string shown;
};

/// The schedule file's path: the one given, or where the agent looks. The
/// data folder is only looked up, never made: a missing folder reads as a
/// missing file.
std::optional<Source> scheduleSource(const Options& options) {
  if (options.file && *options.file == "-") return Source{"", "(standard input)"};
  if (options.file) return Source{*options.file, *options.file};
  if (std::optional<std::string> folder = DorvaneApplicationSupportPath()) {
    const std::string path = SchedulePathIn(*folder);
    return Source{path, path};
  }
  return std::nullopt;
}

/// Standard input, up to the size limit that a file has.
platform::Result<std::string> readInput(std::istream& in) {
  std::string bytes;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > platform::plist::kMaxFileSize)
      return platform::Error{"standard input: more than " + std::to_string(platform::plist::kMaxFileSize) + " bytes",
                             EFBIG};
  }
  return bytes;
}

/// The schedule, or why there is none, in the reader's words. The file is
/// read as the agent reads it, so what is refused here is what the agent
/// sees no jobs in.
std::variant<Schedule, std::string> readSchedule(const Source& source, std::istream& in) {
  if (!source.path.empty()) {
    platform::Result<Schedule> schedule = ReadScheduleFile(source.path);
    if (!schedule) return source.shown + ": " + schedule.error().message;
    return std::move(*schedule);
  }
  platform::Result<std::string> bytes = readInput(in);
  if (!bytes) return bytes.error().message;
  platform::Result<platform::plist::Tree> tree = platform::plist::parse(std::move(*bytes));
  if (!tree) return source.shown + ": " + tree.error().message;
  if (!tree->root().dictionary()) return source.shown + ": the root is not a dictionary";
  return DecodeSchedule(std::move(*tree));
}

/// The view a --json document of these options is.
std::string_view viewOf(const Options& options) {
  if (options.follow) return "follow";
  if (options.week) return "week";
  if (options.history) return "history";
  return options.explain ? "expression" : "schedule";
}

int unreadable(const Console& console, const Options& options, const std::string& path, const std::string& why) {
  console.err << kProgram << ": cannot read the schedule: " << platform::escapeControls(why) << '\n';
  if (options.json) FormatUnreadableJson(console.out, viewOf(options), path, {"unreadable", why});
  return kExitUnreadable;
}

std::string describeLocale(const WeekLocale& locale) {
  return "\"" + locale.name + "\" (" + (locale.variable.empty() ? "nothing set" : locale.variable) +
         "; day of week 0 is " + detail::WeekdayName(locale.firstWeekday) + ")";
}

std::string describeZone(const std::optional<std::string>& zone) {
  return zone ? "TZ=" + *zone : "of /etc/localtime (TZ unset)";
}

std::optional<std::string> ownZone() {
  const char* zone = std::getenv("TZ");
  return zone ? std::optional<std::string>(zone) : std::nullopt;
}

/// This process's clock and week before it takes the agent's.
struct TerminalTimes {
  WeekLocale locale = OwnWeekLocale();
  std::optional<std::string> zone = ownZone();
};

/// Whose clock and week the times follow, and a warning for each that this
/// terminal has otherwise: an agent started outside the unit (the autostart
/// entry) follows its session's.
void describeTimes(ScheduleReport& report, const TerminalTimes& terminal, const std::optional<std::string>& manager) {
  report.locale = OwnWeekLocale();
  report.zone = ownZone();
  report.agentEnvironment = manager.has_value();
  if (!manager) return;
  report.managerLocale = ResolveWeekLocale(EnvironmentLookupIn(*manager));
  const std::string shown =
      ": the times shown are the agent's under its unit; one started outside it (by the autostart "
      "entry) follows its session's";
  if (report.locale->name != terminal.locale.name)
    report.warnings.push_back({"agent-locale", "the systemd user manager gives the agent the locale " +
                                                   describeLocale(*report.locale) + ", not this terminal's " +
                                                   describeLocale(terminal.locale) + shown});
  if (report.zone != terminal.zone)
    report.warnings.push_back({"agent-zone", "the systemd user manager gives the agent the zone " +
                                                 describeZone(report.zone) + ", not this terminal's " +
                                                 describeZone(terminal.zone) + shown});
}

/// The agent's bundle as installed beside this program: <prefix>/bin holds
/// it, <prefix>/lib/pendrel/... the agent.
std::optional<std::string> installedAgentBundle() {
  const platform::Result<std::string> folder = platform::mainBundlePath();
  if (!folder) return std::nullopt;
  std::vector<std::string> components = platform::pathComponents(*folder);
  if (components.size() < 2) return std::nullopt;
  components.pop_back();
  return platform::appendPathComponent(platform::pathFromComponents(components), PENDREL_INSTALLED_AGENT_BUNDLE);
}

/// The main application that the jobs start, and a warning when nothing
/// executable lies there: then every due job fails.
void checkLaunchPath(ScheduleReport& report, const Options& options) {
  const std::optional<std::string> bundle = options.bundle ? options.bundle : installedAgentBundle();
  if (!bundle) return;
  const platform::Result<std::string> path = MainApplicationPath(platform::expandTilde(*bundle), report.program);
  if (!path) {
    report.warnings.push_back(
        {"no-main-application", path.error().message + ": the agent finds no main application to start"});
    return;
  }
  report.launchPath = *path;
  if (::access(path->c_str(), X_OK) != 0 || platform::isFolder(*path))
    report.warnings.push_back({"no-main-application", "nothing executable at " + *path +
                                                          ": every due job fails with \"error when launching\""});
}

std::vector<std::string> jobNames(const ScheduleReport& report) {
  std::vector<std::string> names;
  for (const JobReport& job : report.jobs) names.push_back(job.name);
  return names;
}

/// LAST: each job's last start as of `asOf`, and what became of its most
/// recent due minute (or of that start, when later), as the history finds it.
void readLast(ScheduleReport& report, const Options& options, platform::Instant asOf) {
  const std::optional<std::map<std::string, platform::Instant>> last =
      LastStarts(jobNames(report), platform::outsideText(report.path), options.journalDirectory, asOf);
  if (!last) return;
  report.journalRead = true;
  for (JobReport& job : report.jobs)
    if (const auto found = last->find(job.name); found != last->end()) job.lastStarted = found->second;
  const std::vector<std::optional<platform::Instant>> minutes = LastDueMinutes(report, asOf);
  std::vector<std::optional<platform::Instant>> starts;
  for (const JobReport& job : report.jobs)
    starts.push_back(job.lastStarted && *job.lastStarted > asOf - kHistoryWindow ? job.lastStarted : std::nullopt);
  platform::Instant earliest = std::chrono::floor<std::chrono::minutes>(asOf);
  for (const std::vector<std::optional<platform::Instant>>* times : {&minutes, &std::as_const(starts)})
    for (const std::optional<platform::Instant>& time : *times)
      if (time && *time < earliest) earliest = *time;
  const std::optional<AgentJournal> journal =
      ReadAgentJournal(earliest, asOf, options.journalDirectory, platform::outsideText(report.path));
  if (!journal) return;
  const std::vector<std::optional<HistoryRun>> outcomes = LastOutcomes(report, minutes, starts, *journal, asOf);
  for (std::size_t i = 0; i < report.jobs.size(); ++i) report.jobs[i].last = outcomes[i];
}

/// --history: each job's due minutes in the window with their outcomes.
void writeHistory(const ScheduleReport& report, const Options& options, const Console& console, platform::Instant since,
                  platform::Instant asOf) {
  const std::optional<AgentJournal> journal =
      ReadAgentJournal(since, asOf, options.journalDirectory, platform::outsideText(report.path));
  HistoryReport history = HistoryOf(report, journal, since, asOf);
  options.json ? FormatHistoryJson(console.out, history)
               : FormatHistory(console.out, history, static_cast<std::size_t>(std::max(console.columns, 1)));
}

/// A usage error: one line that points to --help.
int usage(const Console& console, const std::string& problem) {
  console.err << kProgram << ": " << platform::escapeControls(problem) << " (try '" << kProgram << " --help')\n";
  return kExitUsage;
}

/// A job name that the schedule lacks, and the names it has (the first
/// ones of a long list).
std::string unknownJob(const std::string& job, const std::string& shown, const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 20;
  std::string known;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) known += (i ? ", " : "") + platform::outsideText(names[i]);
  if (names.size() > kNamed) known += " and " + std::to_string(names.size() - kNamed) + " more";
  return "no job \"" + platform::outsideText(job) + "\" in " + shown + "; " +
         (names.empty() ? std::string("it has none") : "its jobs: " + known);
}

/// --follow and --notify: the lines of the schedule at `source`, of one job
/// when one is named, which must be the schedule's.
int watch(const Options& options, const Source& source, const Console& console,
          std::optional<platform::Instant> since) {
  if (source.path.empty())
    return usage(console, std::string(options.follow ? "--follow" : "--notify") +
                              " follows the lines of a schedule file, not of standard input");
  if (options.job) {
    std::variant<Schedule, std::string> schedule = readSchedule(source, console.in);
    if (const std::string* why = std::get_if<std::string>(&schedule))
      return unreadable(console, options, source.shown, *why);
    std::vector<std::string> names;
    for (const ScheduledJob& job : std::get<Schedule>(schedule).jobs) names.emplace_back(job.name);
    if (std::find(names.begin(), names.end(), *options.job) == names.end())
      return usage(console, unknownJob(*options.job, source.shown, names));
  }
  const WatchSettings settings{.directory = options.journalDirectory,
                               .schedule = platform::outsideText(source.path),
                               .job = options.job ? platform::outsideText(*options.job) : std::string(),
                               .since = since,
                               .json = options.json,
                               .stopFd = console.stopFd};
  return options.follow ? RunFollow(settings, console.out, console.err) : RunNotify(settings, console.err);
}

/// The job named on the command line alone; false when the schedule has
/// no job of that name.
bool keepNamedJob(ScheduleReport& report, const Options& options, const Console& console) {
  if (!options.job) return true;
  const auto found =
      std::find_if(report.jobs.begin(), report.jobs.end(), [&](const JobReport& job) { return job.name == *options.job; });
  if (found == report.jobs.end()) {
    usage(console, unknownJob(*options.job, report.path, jobNames(report)));
    return false;
  }
  JobReport only = std::move(*found);
  report.jobs.clear();
  report.jobs.push_back(std::move(only));
  return true;
}

/// Whether an agent runs now for the schedule read, for the overview and
/// the JSON; not for a past or future --at or --from, nor for standard input.
void readAgentStatus(ScheduleReport& report, const Options& options, const Source& source) {
  if (source.path.empty() || options.at || options.from) return;
  if (const std::optional<std::string> lock = LockPathBeside(source.path))
    report.agent = ReadAgentStatus(*lock, platform::outsideText(source.path), options.journalDirectory);
}

bool anyWarning(const JobReport& job) { return !job.warnings.empty(); }

bool anyWarning(const ScheduleReport& report) {
  if (!report.warnings.empty()) return true;
  for (const JobReport& job : report.jobs)
    if (anyWarning(job)) return true;
  return false;
}

/// The exit status of a report: never due before fine, and under --strict
/// any warning before both.
template <typename Report>
int statusOf(const Report& report, bool neverDue, const Options& options) {
  if (options.strict && anyWarning(report)) return kExitWarnings;
  return neverDue ? kExitNeverDue : kExitOk;
}

/// A local time given on the command line, read in the zone now in force,
/// with a note on standard error when that zone skips it (it is taken as
/// the time after the gap) or shows it twice (the first is taken).
std::variant<platform::Instant, std::string> localTimeOption(const char* name, const std::string& text,
                                                              const Console& console) {
  std::optional<platform::Instant> instant = detail::ParseLocalTime(text);
  if (!instant)
    return std::string(name) + " takes a local time \"YYYY-MM-DD HH:MM\" of the years 1678 to 2261, not \"" + text +
           "\"";
  const platform::LocalTimeFields read = platform::localTimeFields(*instant);
  const auto shows = [&](platform::Instant other) {
    const platform::LocalTimeFields fields = platform::localTimeFields(other);
    return fields.hour == read.hour && fields.minute == read.minute && fields.dayOfMonth == read.dayOfMonth;
  };
  const std::string shown = detail::FormatClock(read.hour, read.minute);
  if (text.substr(11) != shown) {
    console.err << kProgram << ": " << name << ": " << platform::escapeControls(text)
                << " does not exist in this time zone (the clock skips it); taken as " << shown << '\n';
  } else if (shows(*instant - std::chrono::hours(1)) || shows(*instant + std::chrono::hours(1))) {
    if (shows(*instant - std::chrono::hours(1))) *instant -= std::chrono::hours(1);
    console.err << kProgram << ": " << name << ": " << platform::escapeControls(text)
                << " happens twice in this time zone (the clock goes back); the first is taken\n";
  }
  return *instant;
}

int runInspector(const std::vector<std::string>& arguments, const Console& console, platform::Instant now) {
  const std::variant<Options, std::string> parsed = ParseOptions(arguments);
  if (const std::string* problem = std::get_if<std::string>(&parsed)) return usage(console, *problem);
  const Options& options = std::get<Options>(parsed);
  if (options.help) {
    console.out << kUsage;
    return kExitOk;
  }
  if (options.version) {
    console.out << kProgram << ' ' << PENDREL_VERSION << '\n';
    return kExitOk;
  }
  // The agent under a systemd user manager has the manager's environment:
  // the times shown follow its zone and week, and so do local times given
  // on the command line, which are read under it.
  const std::optional<std::string> manager = console.managerEnvironment ? console.managerEnvironment() : std::nullopt;
  const TerminalTimes terminal;
  std::optional<AdoptedEnvironment> adopted;
  if (manager) adopted.emplace(EnvironmentLookupIn(*manager));
  std::optional<platform::Instant> at, given, since;
  const std::tuple<const std::optional<std::string>*, const char*, std::optional<platform::Instant>*> times[] = {
      {&options.at, "--at", &at}, {&options.from, "--from", &given}, {&options.since, "--since", &since}};
  for (const auto& [text, name, into] : times) {
    if (!*text) continue;
    std::variant<platform::Instant, std::string> read = localTimeOption(name, **text, console);
    if (const std::string* problem = std::get_if<std::string>(&read)) return usage(console, *problem);
    *into = std::get<platform::Instant>(read);
  }
  const platform::Instant from = at.value_or(given.value_or(now));
  // What the journal can tell ends now: a later minute has not happened.
  const platform::Instant seen = std::min(from, now);
  const InspectOptions inspect{.from = from, .count = options.count};
  // --follow and --notify begin at --since when it is given, else now.
  const std::optional<platform::Instant> sinceGiven = since;
  if (!since) since = seen - kHistoryWindow;
  // Subtracted from `from`, not from `since`: two times centuries apart
  // differ by more nanoseconds than 64 bits hold.
  if (*since >= seen || *since < seen - kMaxHistoryWindow)
    return usage(console, std::string("--since takes a time before ") +
                              (options.at || options.from ? "--at/--from and now" : "now") +
                              " and at most 31 days before it");
  if (options.journalDirectory && !OpenJournal(options.journalDirectory)) {
    console.err << kProgram << ": cannot open the journal files in "
                << platform::escapeControls(*options.journalDirectory) << '\n';
    return kExitUnreadable;
  }

  if (options.explain) {
    JobReport job = InspectExpression(*options.explain, inspect);
    if (at) {
      ScheduleReport one;
      one.jobs.push_back(job);
      one.jobs.back().command.emplace();
      const TickReport tick = TickAt(one, *at);
      job.tickAt = tick.at;
      job.dueAtTick = !tick.starts.empty();
    }
    if (options.week) {
      ScheduleReport one;
      one.jobs.push_back(job);
      WeekReport week = WeekAt(one, from);
      week.warnings = job.warnings;
      options.json ? FormatWeekJson(console.out, week) : FormatWeek(console.out, week);
    } else {
      options.json ? FormatJson(console.out, job) : FormatText(console.out, job, console.columns);
    }
    return statusOf(job, job.neverDue, options);
  }

  const std::optional<Source> source = scheduleSource(options);
  if (!source) return unreadable(console, options, "", "no product data folder (is HOME set?)");
  if (options.follow || options.notify) return watch(options, *source, console, sinceGiven);
  std::variant<Schedule, std::string> schedule = readSchedule(*source, console.in);
  if (const std::string* why = std::get_if<std::string>(&schedule))
    return unreadable(console, options, source->shown, *why);

  ScheduleReport report = InspectSchedule(std::get<Schedule>(schedule), source->shown, inspect);
  if (!keepNamedJob(report, options, console)) return kExitUsage;
  describeTimes(report, terminal, manager);
  checkLaunchPath(report, options);
  if (at) report.tick = TickAt(report, *at);
  if (options.history) {
    writeHistory(report, options, console, *since, seen);
  } else if (options.week) {
    WeekReport week = WeekAt(report, from);
    week.file = report.path;
    week.warnings = report.warnings;
    options.json ? FormatWeekJson(console.out, week) : FormatWeek(console.out, week);
  } else {
    readLast(report, options, seen);
    const bool overview =
        options.overview || (!options.verbose && console.outIsTerminal && report.jobs.size() > kFewJobs);
    if (options.json || overview) readAgentStatus(report, options, *source);
    if (options.json)
      FormatJson(console.out, report);
    else if (overview)
      FormatOverview(console.out, report, from, console.columns);
    else
      FormatText(console.out, report, console.columns);
  }
  bool neverDue = false;
  for (const JobReport& job : report.jobs) neverDue = neverDue || job.neverDue;
  return statusOf(report, neverDue, options);
}

}  // namespace

int OutputColumns(int fd) {
  winsize size{};
  if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* text = std::getenv("COLUMNS");
  const std::string_view value = text ? text : "";
  int columns = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), columns);
  return !value.empty() && error == std::errc() && end == value.data() + value.size() && columns > 0 ? columns : 80;
}

int RunInspector(const std::vector<std::string>& arguments, const Console& console, platform::Instant now) {
  const int status = runInspector(arguments, console, now);
  // A report that did not reach its reader is no report: as coreutils do,
  // a write error is an error.
  console.out.flush();
  if (!console.out) {
    console.err << kProgram << ": write error\n";
    return kExitUnreadable;
  }
  return status;
}

int RunInspector(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                 platform::Instant now) {
  std::istringstream nothing;
  return RunInspector(arguments, Console{.in = nothing, .out = out, .err = err, .managerEnvironment = {}}, now);
}

}  // namespace inspector
