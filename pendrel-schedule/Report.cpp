// The inspector's two outputs: text for people, JSON for scripts.
#include "pendrel-schedule/Report.h"

#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Text.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace inspector {

using detail::FormatValueList;

namespace {

/// The overview's widest name, and the least NAME and COMMAND give way to
/// on a narrow terminal.
constexpr std::size_t kOverviewNameWidth = 40;
constexpr std::size_t kOverviewLeastName = 12;
constexpr std::size_t kOverviewLeastCommand = 16;

}  // namespace

namespace {

std::string describeValues(const FieldReport& field, int index) {
  if (!field.text) return "(absent: never holds)";
  if (field.every) return "every";
  if (field.values.empty()) return "nothing (never holds)";
  std::string text = FormatValueList(field.values);
  if (index == 4) {
    const int first = platform::localeFirstWeekday();
    std::string names;
    for (std::int64_t value : field.values)
      names += (names.empty() ? "" : ", ") +
               std::string(detail::WeekdayName(detail::CWeekdayOfTickValue(static_cast<int>(value), first)));
    text += " (" + names + ")";
  }
  return text;
}

std::string describeDue(const DueTime& due) {
  return detail::FormatDate(due.local) + " " + detail::FormatClock(due.local.hour, due.local.minute) + " " +
         detail::WeekdayName(static_cast<int>(
             std::chrono::weekday{std::chrono::floor<std::chrono::days>(detail::CivilSeconds(due.local))}
                 .c_encoding())) +
         " (UTC" + detail::FormatOffset(due.utcOffset) + ")";
}

/// "Thu 12-17 02:30" in the year `thisYear`, else "Thu 2027-01-01 00:00".
std::string shortDue(const DueTime& due, int thisYear) {
  const std::string date = detail::FormatDate(due.local);
  return std::string(detail::WeekdayName(static_cast<int>(
             std::chrono::weekday{std::chrono::floor<std::chrono::days>(detail::CivilSeconds(due.local))}
                 .c_encoding()))) +
         " " + (due.local.year == thisYear ? date.substr(5) : date) + " " +
         detail::FormatClock(due.local.hour, due.local.minute);
}

/// Columns that `text` takes on a terminal: one per character (escaped
/// text holds no controls; wide characters count as one).
std::size_t columnsOf(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

/// The byte offset after the first `columns` characters of `text`.
std::size_t offsetOfColumn(std::string_view text, std::size_t columns) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at)
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == columns) break;
  return at;
}

/// `text` in at most `width` columns: its start and "..." (`keepEnd`: "..."
/// and its end) when it is wider.
std::string fitted(const std::string& text, std::size_t width, bool keepEnd) {
  const std::size_t columns = columnsOf(text);
  if (columns <= width) return text;
  const std::size_t kept = width > 3 ? width - 3 : 0;
  return keepEnd ? "..." + text.substr(offsetOfColumn(text, columns - kept))
                 : text.substr(0, offsetOfColumn(text, kept)) + "...";
}

std::string names(const std::vector<std::string>& jobs) {
  std::string text;
  for (const std::string& name : jobs) text += (text.empty() ? "\"" : ", \"") + platform::escapeControls(name) + "\"";
  return text;
}

std::string tickText(const TickReport& tick) {
  std::string text = "tick at        " + describeDue(tick.at) + ": ";
  if (tick.starts.empty())
    text += "starts no job";
  else
    text += "starts " + Counted(static_cast<std::int64_t>(tick.starts.size()), "job") + ": " + names(tick.starts);
  text += "\n";
  if (!tick.failing.empty()) text += "               and logs \"no command\" for " + names(tick.failing) + "\n";
  return text;
}

std::string isoLocal(const DueTime& due) {
  char seconds[8];
  std::snprintf(seconds, sizeof seconds, ":%02d", due.local.second);
  return detail::FormatDate(due.local) + "T" + detail::FormatClock(due.local.hour, due.local.minute) + seconds +
         detail::FormatOffset(due.utcOffset);
}

std::string commandLine(const ScheduleReport& schedule, const std::vector<std::string>& arguments) {
  std::string line = QuoteForDisplay(schedule.program);
  for (const std::string& argument : arguments) line += " " + QuoteForDisplay(argument);
  return line;
}

std::string describeEnvironment(const ScheduleReport& schedule) {
  if (schedule.environment == EnvironmentMode::Inherited) return "inherited from the agent";
  std::string names;
  for (const std::string& name : schedule.environmentNames) names += (names.empty() ? "" : ", ") + name;
  return "replaced by \"oci\": " + (names.empty() ? std::string("(empty)") : names);
}

void line(std::ostream& out, std::string_view label, std::string_view text) {
  out << "  " << label << std::string(label.size() < 14 ? 14 - label.size() : 1, ' ') << platform::escapeControls(text)
      << '\n';
}

void jobText(std::ostream& out, const JobReport& job, const ScheduleReport* schedule) {
  line(out, "time", job.time ? "\"" + *job.time + "\"" : std::string("(none)"));
  for (int i = 0; i < 5; ++i) line(out, kFieldNames[i], describeValues(job.fields[i], i));
  if (schedule) {
    line(out, "command", job.command ? commandLine(*schedule, *job.command) : std::string("(none: nothing starts)"));
    line(out, "environment", describeEnvironment(*schedule));
  }
  if (schedule && schedule->journalRead)
    line(out, "last started",
         job.lastStarted ? describeDue(DueTimeAt(*job.lastStarted)) + (job.lastEnd ? ", " + EndWords(*job.lastEnd) : "")
                         : std::string("not in the journal"));
  if (job.lastDue)
    line(out, "not started",
         describeDue(job.lastDue->minute) + ": " + job.lastDue->outcome +
             (job.lastDue->reason.empty() ? "" : ", " + job.lastDue->reason));
  if (job.tickAt) line(out, "tick at", describeDue(*job.tickAt) + (job.dueAtTick ? ": due" : ": not due"));
  if (job.neverDue) line(out, "next due", "never (searched 28 years ahead)");
  for (std::size_t i = 0; i < job.next.size(); ++i) line(out, i == 0 ? "next due" : "", describeDue(job.next[i]));
  for (const Warning& warning : job.warnings) line(out, "warning", "[" + warning.code + "] " + warning.message);
}

// --- JSON ---------------------------------------------------------------------

std::string json(std::string_view text) { return JsonString(text); }

std::string jsonOrNull(const std::optional<std::string>& text) { return text ? json(*text) : "null"; }

template <typename T, typename Write>
std::string jsonArray(const std::vector<T>& items, Write write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + write(items[i]);
  return out + "]";
}

std::string jsonNumbers(const std::vector<std::int64_t>& values) {
  return jsonArray(values, [](std::int64_t v) { return std::to_string(v); });
}

std::string jsonWarnings(const std::vector<Warning>& warnings) {
  return jsonArray(
      warnings, [](const Warning& w) { return "{\"code\":" + json(w.code) + ",\"message\":" + json(w.message) + "}"; });
}

std::string jsonEnvironment(const ScheduleReport& schedule) {
  return std::string("{\"mode\":\"") + (schedule.environment == EnvironmentMode::Inherited ? "inherited" : "replaced") +
         "\",\"names\":" + jsonArray(schedule.environmentNames, [](const std::string& n) { return json(n); }) + "}";
}

std::string jsonLocale(const std::optional<WeekLocale>& locale) {
  if (!locale) return "null";
  return "{\"name\":" + json(locale->name) + ",\"variable\":" + json(locale->variable) +
         ",\"firstWeekday\":" + json(detail::WeekdayName(locale->firstWeekday)) +
         ",\"installed\":" + (locale->installed ? "true" : "false") + "}";
}

std::string jobJson(const JobReport& job, const ScheduleReport* schedule) {
  std::string out = "{";
  if (schedule) out += "\"name\":" + json(job.name) + ",";
  out += "\"time\":" + jsonOrNull(job.time) + ",\"fields\":[";
  for (int i = 0; i < 5; ++i) {
    const FieldReport& field = job.fields[i];
    out += std::string(i ? "," : "") + "{\"name\":" + json(kFieldNames[i]) + ",\"text\":" + jsonOrNull(field.text) +
           ",\"every\":" + (field.every ? "true" : "false") + ",\"values\":" + jsonNumbers(field.values) +
           ",\"neverMatching\":" + jsonNumbers(field.neverMatching) +
           ",\"neverMatchingMore\":" + std::to_string(field.neverMatchingMore) + "}";
  }
  out += "],\"next\":" + jsonArray(job.next, [](const DueTime& due) {
           return "{\"local\":" + json(isoLocal(due)) + ",\"dayOfWeekField\":" + std::to_string(due.local.weekday - 1) +
                  "}";
         });
  out += std::string(",\"neverDue\":") + (job.neverDue ? "true" : "false");
  if (job.tickAt)
    out += ",\"tick\":{\"at\":" + json(isoLocal(*job.tickAt)) + ",\"due\":" + (job.dueAtTick ? "true" : "false") + "}";
  if (schedule && schedule->journalRead) {
    out += ",\"lastStarted\":" + (job.lastStarted ? json(isoLocal(DueTimeAt(*job.lastStarted))) : std::string("null"));
    out += ",\"lastEnd\":" + (job.lastEnd ? EndJson(*job.lastEnd) : std::string("null"));
    out += ",\"lastDueNotStarted\":" + (job.lastDue ? "{\"at\":" + json(isoLocal(job.lastDue->minute)) +
                                                          ",\"outcome\":" + json(job.lastDue->outcome) +
                                                          ",\"reason\":" + json(job.lastDue->reason) + "}"
                                                    : std::string("null"));
  }
  if (schedule) {
    out += ",\"command\":" +
           (job.command ? jsonArray(*job.command, [](const std::string& a) { return json(a); }) : std::string("null"));
    out += ",\"commandLine\":" + (job.command ? json(commandLine(*schedule, *job.command)) : std::string("null"));
    out += ",\"environment\":" + jsonEnvironment(*schedule);
  }
  return out + ",\"warnings\":" + jsonWarnings(job.warnings) + "}";
}

/// "the agent's environment (systemd user manager): TZ=Europe/Berlin, LANG=de_DE.UTF-8"
std::string timesFollow(const ScheduleReport& report) {
  std::string text = report.agentEnvironment ? "the agent's environment (systemd user manager): "
                                             : "this terminal's environment (no systemd user manager): ";
  text += report.zone ? "TZ=" + *report.zone : "TZ unset (/etc/localtime)";
  if (report.locale)
    text += ", " + (report.locale->variable.empty() ? "no locale set (C)"
                                                    : report.locale->variable + "=" + report.locale->name);
  return platform::escapeControls(text);
}

}  // namespace

void FormatText(std::ostream& out, const ScheduleReport& report) {
  out << "schedule file  " << platform::escapeControls(report.path) << '\n';
  out << "starts         " << platform::escapeControls(QuoteForDisplay(report.launchPath.value_or(report.program)))
      << " (the main application)\n";
  out << "environment    " << platform::escapeControls(describeEnvironment(report)) << '\n';
  out << "times follow   " << timesFollow(report) << '\n';
  if (report.locale) {
    const WeekLocale& locale = *report.locale;
    out << "week           0 is " << detail::WeekdayName(locale.firstWeekday) << ": locale \""
        << platform::escapeControls(locale.name) << "\" ("
        << (locale.variable.empty() ? "nothing set" : locale.variable) << ")"
        << (locale.installed ? "" : ", not installed: the week starts on Sunday") << '\n';
  }
  for (const Warning& warning : report.warnings)
    out << "warning        [" << warning.code << "] " << platform::escapeControls(warning.message) << '\n';
  if (report.tick) out << '\n' << tickText(*report.tick);
  for (const JobReport& job : report.jobs) {
    out << "\njob \"" << platform::escapeControls(job.name) << "\"\n";
    jobText(out, job, &report);
  }
}

void FormatText(std::ostream& out, const JobReport& job) { jobText(out, job, nullptr); }

void FormatJson(std::ostream& out, const ScheduleReport& report) {
  out << "{\"file\":" << json(report.path) << ",\"program\":" << json(report.program)
      << ",\"environment\":" << jsonEnvironment(report) << ",\"warnings\":" << jsonWarnings(report.warnings)
      << ",\"locale\":" << jsonLocale(report.locale) << ",\"managerLocale\":" << jsonLocale(report.managerLocale)
      << ",\"times\":{\"follow\":" << (report.agentEnvironment ? "\"agent\"" : "\"terminal\"")
      << ",\"zone\":" << (report.zone ? json(*report.zone) : std::string("null")) << "}"
      << ",\"launchPath\":" << (report.launchPath ? json(*report.launchPath) : std::string("null"));
  if (report.agent) out << ",\"agent\":" << AgentStatusJson(*report.agent);
  if (report.tick)
    out << ",\"tick\":{\"at\":" << json(isoLocal(report.tick->at))
        << ",\"starts\":" << jsonArray(report.tick->starts, [](const std::string& n) { return json(n); })
        << ",\"failing\":" << jsonArray(report.tick->failing, [](const std::string& n) { return json(n); }) << "}";
  out << ",\"jobs\":" << jsonArray(report.jobs, [&](const JobReport& job) { return jobJson(job, &report); }) << "}\n";
}

void FormatJson(std::ostream& out, const JobReport& job) { out << jobJson(job, nullptr) << '\n'; }

void FormatOverview(std::ostream& out, const ScheduleReport& report, platform::Instant now, int columns) {
  const int thisYear = platform::localTimeFields(now).year;
  std::vector<std::array<std::string, 5>> rows = {{"NAME", "NEXT", "LEFT", "LAST", "COMMAND"}};
  std::size_t warnings = report.warnings.size();
  for (const JobReport& job : report.jobs) {
    warnings += job.warnings.size();
    rows.push_back(
        {fitted(platform::escapeControls(job.name), kOverviewNameWidth, false),
         job.next.empty() ? "never" : shortDue(job.next.front(), thisYear),
         job.next.empty() ? "-"
                          : detail::FormatLeft(std::chrono::ceil<std::chrono::seconds>(job.next.front().instant - now)),
         job.lastDue ? job.lastDue->shown
         : job.lastStarted
             ? shortDue(DueTimeAt(*job.lastStarted), thisYear) + (job.lastEnd ? " " + EndText(*job.lastEnd) : "")
             : "-",
         job.command ? platform::escapeControls(commandLine(report, *job.command)) : "(none: nothing starts)"});
  }
  std::array<std::size_t, 5> widths{};
  for (const auto& row : rows)
    for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], columnsOf(row[i]));
  // COMMAND takes what the other columns leave; below its least, NAME gives
  // way down to its own least. Every job starts the same program, so a
  // command keeps its end, the arguments that tell jobs apart.
  const long room = static_cast<long>(columns) - static_cast<long>(widths[1] + widths[2] + widths[3] + 4 * 2);
  const long least = static_cast<long>(std::min(widths[4], kOverviewLeastCommand));
  if (room - static_cast<long>(widths[0]) < least)
    widths[0] =
        static_cast<std::size_t>(std::max(room - least, static_cast<long>(std::min(widths[0], kOverviewLeastName))));
  const std::size_t command = static_cast<std::size_t>(std::max(room - static_cast<long>(widths[0]), least));
  out << "times follow " + timesFollow(report) << "\n\n";
  for (auto& row : rows) {
    row[0] = fitted(row[0], widths[0], false);
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) text += row[i] + std::string(widths[i] - columnsOf(row[i]) + 2, ' ');
    out << text << fitted(row[4], command, true) << '\n';
  }
  if (report.tick) out << '\n' << tickText(*report.tick);
  out << '\n'
      << Counted(static_cast<std::int64_t>(report.jobs.size()), "job") << ", "
      << Counted(static_cast<std::int64_t>(warnings), "warning") << "; pendrel-schedule --verbose explains each job\n";
}

void FormatWeek(std::ostream& out, const WeekReport& week) {
  const std::chrono::sys_days first = std::chrono::floor<std::chrono::days>(detail::CivilSeconds(week.firstDay));
  out << "job starts due per hour, local time, from " << detail::FormatDate(week.firstDay) << " (\".\" none)\n\n";
  std::string heads = "hour  ", dates = "      ";
  for (int d = 0; d < 7; ++d) {
    const std::chrono::year_month_day date{first + std::chrono::days(d)};
    char cell[16];
    std::snprintf(
        cell, sizeof cell, "%7s",
        detail::WeekdayName(static_cast<int>(std::chrono::weekday{first + std::chrono::days(d)}.c_encoding())));
    heads += cell;
    std::snprintf(cell, sizeof cell, "  %02u-%02u", static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    dates += cell;
  }
  out << heads << '\n' << dates << '\n';
  std::array<std::int64_t, 7> totals{};
  for (int h = 0; h < 24; ++h) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%02d    ", h);
    std::string row = cell;
    for (int d = 0; d < 7; ++d) {
      const std::int64_t count = week.counts[d][h];
      totals[d] += count;
      std::snprintf(cell, sizeof cell, "%7s", count == 0 ? "." : std::to_string(count).c_str());
      row += cell;
    }
    out << row << '\n';
  }
  std::string row = "total ";
  for (std::int64_t total : totals) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%7lld", static_cast<long long>(total));
    row += cell;
  }
  out << row << "\n\n";
  if (week.busiestMinute)
    out << "busiest minute " << describeDue(*week.busiestMinute) << ": " << Counted(week.busiestStarts, "start")
        << '\n';
  else
    out << "busiest minute none: nothing starts this week\n";
}

void FormatWeekJson(std::ostream& out, const WeekReport& week) {
  const std::chrono::sys_days first = std::chrono::floor<std::chrono::days>(detail::CivilSeconds(week.firstDay));
  out << "{\"days\":[";
  for (int d = 0; d < 7; ++d) {
    const std::chrono::year_month_day date{first + std::chrono::days(d)};
    platform::LocalTimeFields local;
    local.year = static_cast<int>(date.year());
    local.month = static_cast<int>(static_cast<unsigned>(date.month()));
    local.dayOfMonth = static_cast<int>(static_cast<unsigned>(date.day()));
    std::vector<std::int64_t> hours(week.counts[d].begin(), week.counts[d].end());
    std::int64_t total = 0;
    for (std::int64_t count : hours) total += count;
    out << (d ? "," : "") << "{\"date\":" << json(detail::FormatDate(local)) << ",\"weekday\":"
        << json(detail::WeekdayName(static_cast<int>(std::chrono::weekday{first + std::chrono::days(d)}.c_encoding())))
        << ",\"hours\":" << jsonNumbers(hours) << ",\"total\":" << total << "}";
  }
  out << "],\"busiestMinute\":";
  if (week.busiestMinute)
    out << "{\"local\":" << json(isoLocal(*week.busiestMinute)) << ",\"starts\":" << week.busiestStarts << "}";
  else
    out << "null";
  out << "}\n";
}

}  // namespace inspector
