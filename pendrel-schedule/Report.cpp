// The inspector's two outputs: text for people, JSON for scripts.
#include "pendrel-schedule/Report.h"

#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Text.h"
#include "pendrel-schedule/Width.h"
#include "platform/Text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

namespace inspector {

using detail::FormatValueList;

namespace {

// The tests run from the strongest statement down: a missing field wins over `every`, and `every`
// wins over the list, so the list is formatted only when it says something more. `index` is the
// field's place in kFieldNames, as jobText passes it.
std::string describeValues(const FieldReport& field, int index) {
  if (!field.text) return "(absent: never holds)";
  if (field.every) return "every";
  if (field.values.empty()) return "nothing (never holds)";
  std::string text = FormatValueList(field.values);
  // Field 4 is the day of the week, whose numbers count from the locale's first weekday: 0 can be
  // Sunday in one locale and Monday in another. The names are added so that the reader need not
  // know which. The locale is asked here, so the text follows the one in force when the report is
  // printed.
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

std::string describeDue(const DueTime& due) { return detail::FormatLongLocal(due.local); }

// Two jobs a and b give "a", "b", each in its own quotes. Even an empty name adds its quotes, so
// `text` is empty only before the first one and the commas stay right. An empty list gives an
// empty string.
std::string names(const std::vector<std::string>& jobs) {
  std::string text;
  for (const std::string& name : jobs) text += (text.empty() ? "\"" : ", \"") + platform::escapeControls(name) + "\"";
  return text;
}

// Gives one or two lines, each ended by a newline. scheduleText writes them as they are;
// FormatOverview splits them again to cut each to the terminal's width.
std::string tickText(const TickReport& tick) {
  std::string text = "tick at        " + describeDue(tick.at) + ": ";
  if (tick.starts.empty())
    text += "starts no job";
  else
    text += "starts " + Counted(static_cast<std::int64_t>(tick.starts.size()), "job") + ": " + names(tick.starts);
  text += "\n";
  // The 15 spaces match the width of "tick at" with its padding, so this line starts under the
  // time above it.
  if (!tick.failing.empty()) text += "               and logs \"no command\" for " + names(tick.failing) + "\n";
  return text;
}

// Quotes but does not escape control characters: line() does that for the text view, while jobJson
// stores the result as it is.
std::string commandLine(const ScheduleReport& schedule, const std::vector<std::string>& arguments) {
  std::string line = QuoteForDisplay(schedule.program);
  for (const std::string& argument : arguments) line += " " + QuoteForDisplay(argument);
  return line;
}

/// The arguments alone, as the overview shows them: every job starts the
/// same program, which its head names once.
std::string argumentsLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + QuoteForDisplay(argument);
  // The placeholder keeps a job that starts the program without arguments apart from a job without
  // a command, for which FormatOverview writes its own words.
  return line.empty() ? "(no arguments)" : line;
}

/// A job's LAST: the minute (short form) and its outcome in the short words.
std::string lastText(const HistoryRun& run, int thisYear) {
  return detail::FormatShortLocal(run.first.local, thisYear) + " " + OutcomeShort(run);
}

// Any mode other than Inherited is told as a replacement, as in environmentJson. The names are not
// escaped here, so a caller that prints the result must do it, as line() and scheduleText do.
std::string describeEnvironment(const ScheduleReport& schedule) {
  if (schedule.environment == EnvironmentMode::Inherited) return "inherited from the agent";
  std::string names;
  for (const std::string& name : schedule.environmentNames) names += (names.empty() ? "" : ", ") + name;
  return "replaced by \"oci\": " + (names.empty() ? std::string("(empty)") : names);
}

/// One labelled line; `columns` above 0 wraps it (prose, never a path or a
/// command, which stay whole to be copied).
void line(std::ostream& out, std::string_view label, std::string_view text, int columns = 0) {
  // Two spaces and a label padded to 14 put the text at column 16: "time" gets 10 spaces, 2 + 4 +
  // 10. A label of 14 or more gets one space, since 14 minus its size would wrap around in
  // unsigned arithmetic. The text is escaped here, so callers pass it raw.
  const std::string whole = "  " + std::string(label) + std::string(label.size() < 14 ? 14 - label.size() : 1, ' ') +
                            platform::escapeControls(text);
  // A negative `columns` would turn into a huge width when cast, so it is raised to 0 first. The
  // indent of 16 puts wrapped words under the text, and must change together with the label
  // padding.
  out << WrapWidth(whole, static_cast<std::size_t>(std::max(columns, 0)), 16) << '\n';
}

// Serves both FormatText overloads. A null `schedule` means a lone expression, which has no
// program, environment or journal to tell of, so those lines are left out.
void jobText(std::ostream& out, const JobReport& job, const ScheduleReport* schedule, int columns) {
  line(out, "time", job.time ? "\"" + *job.time + "\"" : std::string("(none)"));
  for (int i = 0; i < 5; ++i) line(out, kFieldNames[i], describeValues(job.fields[i], i));
  if (schedule) {
    line(out, "command", job.command ? commandLine(*schedule, *job.command) : std::string("(none: nothing starts)"));
    line(out, "environment", describeEnvironment(*schedule));
  }
  // Without the test of journalRead, a journal that could not be read would be reported as "not in
  // the journal", which claims that someone looked.
  if (schedule && schedule->journalRead) {
    line(out, "last started",
         job.lastStarted ? describeDue(DueTimeAt(*job.lastStarted)) : std::string("not in the journal"));
    // Can be missing although journalRead is set: readLast sets that flag after finding the last
    // starts, and only then reads the journal again for the outcomes. The pid is told for the
    // outcome `started` alone.
    if (job.last)
      line(out, "last due", describeDue(job.last->first) + ": " + OutcomeWords(*job.last) +
                                (job.last->outcome == Outcome::started ? " (pid " + std::to_string(job.last->pid) + ")"
                                                                       : std::string()));
  }
  // runInspector sets tickAt on an expression inspected with --at. The tick of a schedule is kept
  // in the report instead and printed once, ahead of the jobs.
  if (job.tickAt) line(out, "tick at", describeDue(*job.tickAt) + (job.dueAtTick ? ": due" : ": not due"));
  if (job.neverDue) line(out, "next due", "never (searched 28 years ahead)");
  // Only the first time carries the label; the empty label of the others is padded to the same
  // column, so the times stand in one list.
  for (std::size_t i = 0; i < job.next.size(); ++i) line(out, i == 0 ? "next due" : "", describeDue(job.next[i]));
  for (const Warning& warning : job.warnings)
    line(out, "warning", "[" + warning.code + "] " + warning.message, columns);
}

// --- JSON ---------------------------------------------------------------------


Json orNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Starts as an array because a default Json is null: a report without warnings then gives [], and
// a script can loop over it without a test.
Json warningsJson(const std::vector<Warning>& warnings) {
  Json out = Json::array();
  for (const Warning& w : warnings) out.push_back({{"code", w.code}, {"message", w.message}});
  return out;
}

// The names are written in both modes, so the keys do not depend on the mode.
Json environmentJson(const ScheduleReport& schedule) {
  return {{"mode", schedule.environment == EnvironmentMode::Inherited ? "inherited" : "replaced"},
          {"names", schedule.environmentNames}};
}

// An unknown locale becomes null instead of dropping its key. For managerLocale, that is the case
// when no systemd user manager gave an environment.
Json localeJson(const std::optional<WeekLocale>& locale) {
  if (!locale) return Json();
  return {{"name", locale->name},
          {"variable", locale->variable},
          {"firstWeekday", detail::WeekdayName(locale->firstWeekday)},
          {"installed", locale->installed}};
}

/// The keys an expression and a schedule's job share.
Json expressionJson(const JobReport& job) {
  // Holds five entries in the order of kFieldNames. A field absent from the expression keeps its
  // entry and has a null text.
  Json fields = Json::array();
  for (int i = 0; i < 5; ++i) {
    const FieldReport& field = job.fields[i];
    fields.push_back({{"name", kFieldNames[i]},
                      {"text", orNull(field.text)},
                      {"every", field.every},
                      {"values", field.values},
                      {"neverMatching", field.neverMatching},
                      {"neverMatchingMore", field.neverMatchingMore}});
  }
  Json next = Json::array();
  // The weekday goes out one lower, so 1 becomes 0, to match the numbers of the day-of-week field,
  // which start at 0. A script can compare it with that field's values directly.
  for (const DueTime& due : job.next) next.push_back({{"at", IsoLocal(due)}, {"dayOfWeekField", due.local.weekday - 1}});
  return {{"time", orNull(job.time)},
          {"fields", std::move(fields)},
          {"next", std::move(next)},
          {"neverDue", job.neverDue},
          {"warnings", warningsJson(job.warnings)}};
}

Json jobJson(const JobReport& job, const ScheduleReport& schedule) {
  Json out = expressionJson(job);
  out["name"] = job.name;
  // Both command keys are null for a job without a command; an empty argument list is an empty
  // array here, so the two cases stay distinct.
  out["command"] = job.command ? Json(*job.command) : Json();
  out["commandLine"] = job.command ? Json(commandLine(schedule, *job.command)) : Json();
  // Three cases can be told apart: the keys are missing when the journal was not read, null when
  // it was read and nothing was found, and filled otherwise.
  if (schedule.journalRead) {
    out["lastStarted"] = job.lastStarted ? Json(IsoLocal(DueTimeAt(*job.lastStarted))) : Json();
    out["lastRun"] = job.last ? OutcomeJson(*job.last) : Json();
  }
  return out;
}

Json tickJson(const TickReport& tick) {
  return {{"at", IsoLocal(tick.at)}, {"starts", tick.starts}, {"failing", tick.failing}};
}

/// "the agent's environment (systemd user manager): TZ=Europe/Berlin, LANG=de_DE.UTF-8"
std::string timesFollow(const ScheduleReport& report) {
  std::string text = report.agentEnvironment ? "the agent's environment (systemd user manager): "
                                             : "this terminal's environment (no systemd user manager): ";
  // A TZ that is set but empty shows as "TZ=", since ownZone returns no value only when the
  // variable is unset.
  text += report.zone ? "TZ=" + *report.zone : "TZ unset (/etc/localtime)";
  if (report.locale)
    text += ", " + (report.locale->variable.empty() ? "no locale set (C)"
                                                    : report.locale->variable + "=" + report.locale->name);
  // The zone and the locale name come from the environment, so the finished line is escaped once
  // here and callers can print it as it is.
  return platform::escapeControls(text);
}

}  // namespace

namespace {

void scheduleText(std::ostream& out, const ScheduleReport& report, int columns) {
  out << "schedule file  " << platform::escapeControls(report.path) << '\n';
  // launchPath is there only when checkLaunchPath could work out the main application; otherwise
  // the program as the schedule names it is shown.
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
  // These labels are 15 wide without an indent, so wrapped words go to column 15, not to the 16
  // that line() uses for the indented job lines.
  for (const Warning& warning : report.warnings)
    out << WrapWidth("warning        [" + warning.code + "] " + platform::escapeControls(warning.message),
                     static_cast<std::size_t>(std::max(columns, 0)), 15)
        << '\n';
  if (report.tick) out << '\n' << tickText(*report.tick);
  for (const JobReport& job : report.jobs) {
    out << "\njob \"" << platform::escapeControls(job.name) << "\"\n";
    jobText(out, job, &report, columns);
  }
}

}  // namespace

void FormatText(std::ostream& out, const ScheduleReport& report, int columns) { scheduleText(out, report, columns); }

void FormatText(std::ostream& out, const JobReport& job, int columns) { jobText(out, job, nullptr, columns); }

void FormatJson(std::ostream& out, const ScheduleReport& report) {
  Json jobs = Json::array();
  for (const JobReport& job : report.jobs) jobs.push_back(jobJson(job, report));
  // Values that may be unknown are written as null, so their keys can be relied on. The tick is
  // the exception: its key is added below only when a tick was asked for.
  Json document = {{"version", kJsonVersion},
                   {"view", "schedule"},
                   {"file", report.path},
                   {"program", report.program},
                   {"launchPath", orNull(report.launchPath)},
                   {"environment", environmentJson(report)},
                   {"times",
                    {{"follow", report.agentEnvironment ? "agent" : "terminal"},
                     {"zone", orNull(report.zone)},
                     {"locale", localeJson(report.locale)},
                     {"managerLocale", localeJson(report.managerLocale)}}},
                   {"journalRead", report.journalRead},
                   {"warnings", warningsJson(report.warnings)},
                   {"jobs", std::move(jobs)}};
  if (report.tick) document["tick"] = tickJson(*report.tick);
  out << DumpJson(document) << '\n';
}

void FormatJson(std::ostream& out, const JobReport& job) {
  Json document = {{"version", kJsonVersion}, {"view", "expression"}, {"file", nullptr}};
  // Puts the expression's keys at the top level, beside version, view and file. update()
  // overwrites keys of the same name, so expressionJson must not use any of those three.
  document.update(expressionJson(job));
  // The tick has another shape here than in the schedule view: a single `due` flag in place of the
  // lists of job names.
  if (job.tickAt) document["tick"] = {{"at", IsoLocal(*job.tickAt)}, {"due", job.dueAtTick}};
  out << DumpJson(document) << '\n';
}

// `file` is written as given, so it is an empty string, not null, when runInspector found no data
// folder to look in.
void FormatUnreadableJson(std::ostream& out, std::string_view view, const std::string& file, const Warning& why) {
  Json document = {{"version", kJsonVersion}, {"view", view}, {"file", file}, {"warnings", warningsJson({why})}};
  // Empty where the view lists something, so that a reader of the view finds its keys.
  document[view == "week" ? "days" : "jobs"] = Json::array();
  out << DumpJson(document) << '\n';
}

namespace {

/// One column of the overview, as wide as it is shown.
struct OverviewColumn {
  std::string_view head;
  std::size_t width = 0;
  bool shown = true;
};

// These index the column table, the cells of each row and the steps of fitColumns, so the headings
// and the row initializer in FormatOverview must keep this order. The command stays last, as the
// last column is written without padding.
enum : std::size_t { kName, kNext, kLeft, kLast, kCommand, kColumns };

/// The overview's widest name.
constexpr std::size_t kOverviewNameWidth = 40;

/// Fits the columns into `columns`, the least useful first: LEFT goes (NEXT
/// tells the same), COMMAND shrinks to 12 columns, NAME to 16, COMMAND goes
/// (the full view shows it), NAME shrinks to 8 and LAST to 10. NEXT never
/// shrinks. What still runs over is cut at the edge.
void fitColumns(std::array<OverviewColumn, kColumns>& table, std::size_t columns) {
  // The width of a row: the shown columns and two spaces between neighbours, so five columns add
  // 8. The test keeps `shown - 1` from wrapping around at zero.
  const auto total = [&] {
    std::size_t sum = 0, shown = 0;
    for (const OverviewColumn& column : table)
      if (column.shown) sum += column.width, ++shown;
    return sum + (shown > 0 ? 2 * (shown - 1) : 0);
  };
  // With widths 20, 12, 6, 18 and 40 a row takes 96 + 8 = 104 columns. To fit 80, LEFT goes first,
  // which saves its 6 and a gap of 2 and leaves 96. COMMAND then gives up the other 16 and shrinks
  // from 40 to 24, and the remaining steps are not needed.
  const struct {
    std::size_t column;
    std::size_t least;  // 0: it goes
  } steps[] = {{kLeft, 0}, {kCommand, 12}, {kName, 16}, {kCommand, 0}, {kName, 8}, {kLast, 10}};
  for (const auto& step : steps) {
    // Measured anew for each step, since the step before may have narrowed a column or removed one
    // along with its gap.
    const std::size_t used = total();
    if (used <= columns) return;
    OverviewColumn& column = table[step.column];
    if (step.least == 0) {
      column.shown = false;
      continue;
    }
    const std::size_t excess = used - columns;
    // Takes off just the excess, but stops at `least`. A column already narrower than `least`
    // keeps its width: 9 with a least of 12 stays 9. The comparison with `excess` prevents
    // unsigned wraparound: 40 with an excess of 50 counts as 0 and ends at `least`.
    column.width = std::max(std::min(step.least, column.width), column.width > excess ? column.width - excess : 0);
  }
}

}  // namespace

// Builds all rows as text first, because the widths depend on the widest cell, then fits the
// columns and writes. LEFT is counted from `now`, for which runInspector passes the time being
// inspected, so --at and --from move it.
void FormatOverview(std::ostream& out, const ScheduleReport& report, platform::Instant now, int columns) {
  const std::size_t width = static_cast<std::size_t>(std::max(columns, 1));
  const int thisYear = platform::localTimeFields(now).year;
  // As systemctl list-timers: the next due first, the never due last.
  std::vector<const JobReport*> jobs;
  // Pointers are sorted, not the jobs, as the report is const and keeps its own order.
  for (const JobReport& job : report.jobs) jobs.push_back(&job);
  std::stable_sort(jobs.begin(), jobs.end(), [](const JobReport* a, const JobReport* b) {
    // Settles the jobs without a next time before front() is called, which must not happen on an
    // empty list. Two such jobs compare as equal, as a sort order requires, and the stable sort
    // then leaves them in schedule order.
    if (a->next.empty() || b->next.empty()) return !a->next.empty() && b->next.empty();
    return a->next.front().instant < b->next.front().instant;
  });
  std::array<OverviewColumn, kColumns> table = {{{"NAME"}, {"NEXT"}, {"LEFT"}, {"LAST"}, {"COMMAND"}}};
  std::vector<std::array<std::string, kColumns>> rows;
  std::array<std::string, kColumns> heads;
  for (std::size_t i = 0; i < kColumns; ++i) heads[i] = table[i].head;
  // The headings are an ordinary first row, so they are measured, cut and padded together with the
  // cells below them.
  rows.push_back(heads);
  std::size_t warnings = report.warnings.size();
  for (const JobReport* job : jobs) {
    warnings += job->warnings.size();
    // Cells are escaped before they are measured, as escaping can change their width. The time
    // left is rounded up to whole seconds: 0.4 seconds count as 1, so a start still ahead does not
    // show as zero.
    rows.push_back(
        {FitWidth(platform::escapeControls(job->name), kOverviewNameWidth),
         job->next.empty() ? "never" : detail::FormatShortLocal(job->next.front().local, thisYear),
         job->next.empty()
             ? "-"
             : detail::FormatLeft(std::chrono::ceil<std::chrono::seconds>(job->next.front().instant - now)),
         job->last ? lastText(*job->last, thisYear) : "-",
         job->command ? platform::escapeControls(argumentsLine(*job->command)) : "(none: nothing starts)"});
  }
  for (const auto& row : rows)
    for (std::size_t i = 0; i < kColumns; ++i) table[i].width = std::max(table[i].width, DisplayWidth(row[i]));
  fitColumns(table, width);
  // The last cut, for rows that are still too wide after fitColumns and for the lines outside the
  // table.
  const auto emit = [&](std::string_view text, Cut cut = Cut::keepStart) {
    out << FitWidth(text, width, cut) << '\n';
  };
  // A long path loses its start, so that the file name at its end stays readable.
  emit("schedule " + platform::escapeControls(report.path), Cut::keepEnd);
  emit("starts " + platform::escapeControls(QuoteForDisplay(report.program)) + " with each COMMAND");
  emit("times follow " + timesFollow(report));
  out << '\n';
  for (const auto& row : rows) {
    std::string text;
    for (std::size_t i = 0; i < kColumns; ++i) {
      if (!table[i].shown) continue;
      const std::string cell = FitWidth(row[i], table[i].width);
      // The two spaces are the gap that fitColumns counts. The last column is not padded; if it is
      // hidden, the padding of the column before it is trimmed below.
      text += (text.empty() ? "" : "  ") + (i + 1 < kColumns ? PadWidth(cell, table[i].width) : cell);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    emit(text);
  }
  if (report.tick) {
    out << '\n';
    std::istringstream tick(tickText(*report.tick));
    for (std::string line; std::getline(tick, line);) emit(line);
  }
  out << '\n';
  emit(Counted(static_cast<std::int64_t>(report.jobs.size()), "job") + ", " +
       Counted(static_cast<std::int64_t>(warnings), "warning") + "; pendrel-schedule --verbose explains each job");
}

void FormatWeek(std::ostream& out, const WeekReport& week) {
  // Works on calendar dates and not on instants, so adding a day gives the next date even where a
  // clock change makes a day 23 or 25 hours long.
  const std::chrono::sys_days first = std::chrono::floor<std::chrono::days>(detail::CivilSeconds(week.firstDay));
  out << "job starts due per hour, local time, from " << detail::FormatDate(week.firstDay) << " (\".\" none)\n\n";
  // The lead-ins "hour", "total" and the hour number are all padded to 6 characters, and each
  // day's cell takes 7. A change to one of these widths must be made in all rows.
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
      // The counts are stored by day and then hour, while the table runs by hour, so the day
      // totals are gathered along the way and printed after the last row.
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
    // The cast makes the argument match %lld, as std::int64_t is plain long on some platforms.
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
  Json days = Json::array();
  for (int d = 0; d < 7; ++d) {
    const std::chrono::year_month_day date{first + std::chrono::days(d)};
    platform::LocalTimeFields local;
    local.year = static_cast<int>(date.year());
    // std::chrono::month converts explicitly to unsigned only, hence the two casts; the day is the
    // same.
    local.month = static_cast<int>(static_cast<unsigned>(date.month()));
    local.dayOfMonth = static_cast<int>(static_cast<unsigned>(date.day()));
    std::int64_t total = 0;
    for (std::int64_t count : week.counts[d]) total += count;
    days.push_back(
        {{"date", detail::FormatDate(local)},
         {"weekday",
          detail::WeekdayName(static_cast<int>(std::chrono::weekday{first + std::chrono::days(d)}.c_encoding()))},
         {"hours", week.counts[d]},
         {"total", total}});
  }
  // `file` is null for the week of a lone expression, as runInspector sets it only for a schedule.
  // busiestMinute is null when nothing starts in the week.
  const Json document = {
      {"version", kJsonVersion},
      {"view", "week"},
      {"file", orNull(week.file)},
      {"warnings", warningsJson(week.warnings)},
      {"days", std::move(days)},
      {"busiestMinute", week.busiestMinute
                            ? Json{{"at", IsoLocal(*week.busiestMinute)}, {"startCount", week.busiestStarts}}
                            : Json()}};
  out << DumpJson(document) << '\n';
}

}  // namespace inspector
