// Due minutes matched with the agent's lines.
#include "pendrel-schedule/History.h"

#include "Pendrel/TimeExpression.h"
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Journal.h"
#include "pendrel-schedule/NextDue.h"
#include "platform/Log.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

namespace inspector {

using namespace std::chrono;

namespace {

/// How long after its minute began a line may still be that minute's: a
/// tick runs one second past the turn and takes milliseconds, more for a
/// schedule of many thousand jobs.
constexpr seconds kLineLag{65};

constexpr int kNoLimit = std::numeric_limits<int>::max();

/// Reads `length` digits at `at`; -1 when they are not all digits.
int digits(std::string_view text, std::size_t at, std::size_t length) {
  if (at + length > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

/// "+01:00", "+0100", "+01", "-05:30"; nullopt otherwise.
std::optional<minutes> readOffset(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const int sign = text[0] == '-' ? -1 : 1;
  const int h = digits(text, 1, 2);
  if (h < 0 || h > 23) return std::nullopt;
  std::string_view rest = text.substr(3);
  if (rest.starts_with(':')) rest.remove_prefix(1);
  int m = 0;
  if (!rest.empty()) {
    m = rest.size() == 2 ? digits(rest, 0, 2) : -1;
    if (m < 0 || m > 59) return std::nullopt;
  }
  return minutes(sign * (h * 60 + m));
}

std::string_view after(std::string_view text, std::string_view prefix) { return text.substr(prefix.size()); }

std::int64_t number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

}  // namespace

std::optional<DueTime> ParseLoggedTime(std::string_view text) {
  // Date and clock at fixed places; seconds and a fraction may follow.
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || hour > 23 || minute > 59)
    return std::nullopt;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  std::size_t at = 16;
  int second = 0;
  if (at < text.size() && text[at] == ':') {
    second = digits(text, at + 1, 2);
    if (second < 0 || second > 60) return std::nullopt;
    at += 3;
    if (at < text.size() && text[at] == '.') {
      ++at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    }
  }
  std::string_view zone = text.substr(at);
  while (zone.starts_with(' ')) zone.remove_prefix(1);
  std::optional<minutes> offset;
  if (zone == "Z" || zone == "UTC" || zone == "GMT") {
    offset = minutes(0);
  } else {
    if (zone.starts_with("UTC") || zone.starts_with("GMT")) zone.remove_prefix(3);
    offset = readOffset(zone);
  }
  if (!offset) return std::nullopt;
  const sys_seconds civil = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return DueTime{civil - *offset, detail::LocalFieldsOfCivil(civil, platform::localeFirstWeekday()), *offset};
}

namespace {

/// `text` without `prefix` and `suffix`, or nullopt when it lacks either.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix))
    return std::nullopt;
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

/// Through syslog a line is its message alone: the fields that the
/// journal's own protocol carries are read back from it. Names are taken
/// from where the agent puts them, from the end where a name may hold the
/// words around it.
AgentEntryFields fieldsOfMessage(AgentEntryFields fields) {
  const std::string_view message = fields.message;
  if (const std::optional<std::string_view> name = StartedJobName(message)) {
    fields.job = *name;
    fields.pid = message.substr(message.rfind(" (pid ") + 6);
    fields.pid.remove_suffix(1);
  } else if (const std::optional<std::string_view> name = between(message, "error in job ", ": no command")) {
    fields.job = *name;
  } else if (message.starts_with("error when launching ") && message.ends_with(")") &&
             message.rfind(" (job ") != std::string_view::npos) {
    const std::size_t at = message.rfind(" (job ") + 6;
    fields.job = message.substr(at, message.size() - 1 - at);
  } else if (message.starts_with("missed job ") && message.ends_with(")")) {
    // "missed job NAME: due N time(s) from FIRST to LAST while no tick ran (REASON)"
    const std::size_t reason = message.rfind(" while no tick ran (");
    if (reason == std::string_view::npos) return fields;
    fields.reason = message.substr(reason + 20, message.size() - 1 - reason - 20);
    std::string_view rest = message.substr(0, reason);
    const std::size_t to = rest.rfind(" to "), from = rest.rfind(" from ");
    if (to == std::string_view::npos || from == std::string_view::npos || from > to) return fields;
    fields.missedLast = rest.substr(to + 4);
    fields.missedFirst = rest.substr(from + 6, to - from - 6);
    rest = rest.substr(0, from);
    rest.remove_suffix(rest.ends_with(" times") ? 6 : rest.ends_with(" time") ? 5 : 0);
    const std::size_t count = rest.rfind(": due ");
    if (count == std::string_view::npos) return fields;
    fields.missed = rest.substr(count + 6);
    fields.job = rest.substr(11, count - 11);
  }
  return fields;
}

}  // namespace

std::optional<AgentLine> AgentLineOf(platform::Instant at, const AgentEntryFields& given) {
  const AgentEntryFields fields = given.job.empty() ? fieldsOfMessage(given) : given;
  const std::string_view message = fields.message;
  AgentLine line;
  line.at = at;
  line.job = fields.job;
  if (message.starts_with("agent started")) {
    line.kind = AgentLine::Kind::agentStarted;
    return line;
  }
  if (message.starts_with("error reading schedule ")) {
    line.kind = AgentLine::Kind::scheduleUnreadable;
    std::string_view reason = after(message, "error reading schedule ");
    // The path is in the field too; the reason is what follows it.
    if (!fields.schedule.empty() && reason.starts_with(fields.schedule) &&
        after(reason, fields.schedule).starts_with(": "))
      reason = after(reason, fields.schedule).substr(2);
    line.reason = reason;
    line.job.clear();
    return line;
  }
  if (fields.job.empty()) return std::nullopt;
  if (message.starts_with("started job ")) {
    line.pid = number(fields.pid);
    return line;
  }
  if (message.starts_with("missed job ")) {
    const std::optional<DueTime> first = ParseLoggedTime(fields.missedFirst);
    const std::optional<DueTime> last = ParseLoggedTime(fields.missedLast);
    if (!first || !last) return std::nullopt;
    line.kind = AgentLine::Kind::missed;
    line.missedFirst = *first;
    line.missedLast = *last;
    line.missedCount = number(fields.missed);
    line.reason = fields.reason.empty() ? std::string_view("unknown") : fields.reason;
    return line;
  }
  if (message.starts_with("error")) {
    // "error in job NAME: no command" says "no command"; "error when
    // launching PATH: REASON (job NAME)" says what and why without the name.
    line.kind = AgentLine::Kind::failed;
    std::string_view reason = message.starts_with("error ") ? after(message, "error ") : after(message, "error");
    const std::string inJob = "in job " + line.job + ": ";
    const std::string ofJob = " (job " + line.job + ")";
    if (reason.starts_with(inJob)) reason = after(reason, inJob);
    if (reason.ends_with(ofJob)) reason.remove_suffix(ofJob.size());
    line.reason = reason;
    return line;
  }
  return std::nullopt;
}

std::string_view OutcomeCode(Outcome outcome) {
  switch (outcome) {
    case Outcome::started:
      return "started";
    case Outcome::failed:
      return "failed";
    case Outcome::unreadable:
      return "unreadable";
    case Outcome::missed:
      return "missed";
    case Outcome::noAgent:
      return "no-agent";
    case Outcome::beforeJournal:
      return "before-journal";
    case Outcome::unknown:
      break;
  }
  return "unknown";
}

namespace {

/// A time in which the schedule file could not be read: from an "error
/// reading schedule" line to the next line that shows a good read (a line of
/// a job's) or a new agent, which says the error again if it still holds.
struct UnreadableSpan {
  platform::Instant from, until;
  std::string reason;
};

/// What the whole journal says, ready for each job.
struct Lines {
  std::map<std::string, std::vector<const AgentLine*>> byJob;
  std::vector<UnreadableSpan> unreadable;
  std::optional<platform::Instant> begins;
};

Lines sortLines(const AgentJournal& journal) {
  Lines lines;
  lines.begins = journal.begins;
  std::optional<UnreadableSpan> open;
  for (const AgentLine& line : journal.lines) {
    if (line.kind == AgentLine::Kind::scheduleUnreadable || line.kind == AgentLine::Kind::agentStarted ||
        !line.job.empty()) {
      if (open) {
        open->until = line.at;
        lines.unreadable.push_back(std::move(*open));
        open.reset();
      }
    }
    if (line.kind == AgentLine::Kind::scheduleUnreadable)
      open = UnreadableSpan{line.at, platform::Instant::max(), line.reason};
    if (!line.job.empty()) lines.byJob[line.job].push_back(&line);
  }
  if (open) lines.unreadable.push_back(std::move(*open));
  return lines;
}

/// One due minute, or one line at a minute that is not due, with what
/// became of it.
struct Event {
  DueTime minute;
  /// A missed line's minutes that are due by the agent's reading alone (the
  /// wall-clock minutes of a spring-forward hour): the last, and how many.
  std::optional<DueTime> last{};
  std::int64_t count = 1;
  Outcome outcome = Outcome::unknown;
  bool due = true;
  bool ownLine = false;
  std::int64_t pid = 0;
  std::string reason;
  std::optional<platform::Instant> loggedAt;
};

/// Puts a start or failure line on its due minute: the minute it was
/// written in, else the one just before when the tick ran past the turn and
/// that minute has no line yet. Started wins over failed (two agents, or a
/// clock set back, may both have evaluated the minute). false: no due
/// minute is the line's.
bool placeOwnLine(std::vector<Event>& events, const AgentLine& line) {
  const auto later = std::upper_bound(events.begin(), events.end(), line.at,
                                      [](platform::Instant at, const Event& e) { return at < e.minute.instant; });
  if (later == events.begin()) return false;
  Event& event = *(later - 1);
  const bool sameMinute = floor<minutes>(line.at) == event.minute.instant;
  if (!sameMinute && (line.at - event.minute.instant >= kLineLag || event.ownLine)) return false;
  if (event.ownLine && (event.outcome == Outcome::started || line.kind != AgentLine::Kind::started)) return true;
  event.ownLine = true;
  event.outcome = line.kind == AgentLine::Kind::started ? Outcome::started : Outcome::failed;
  event.pid = line.pid;
  event.reason = line.reason;
  event.loggedAt = line.at;
  return true;
}

/// Marks the due minutes that a missed line names; false when it names
/// none of them.
bool placeMissed(std::vector<Event>& events, const AgentLine& line) {
  const platform::Instant first = floor<minutes>(line.missedFirst.instant);
  auto event = std::lower_bound(events.begin(), events.end(), first,
                                [](const Event& e, platform::Instant at) { return e.minute.instant < at; });
  bool placed = false;
  for (; event != events.end() && event->minute.instant <= line.missedLast.instant; ++event) {
    placed = true;
    if (event->ownLine) continue;
    event->ownLine = true;
    event->outcome = Outcome::missed;
    event->reason = line.reason;
    event->loggedAt = line.at;
  }
  return placed;
}

/// A due minute without a line of its own.
void explainSilence(Event& event, const Lines& lines) {
  const platform::Instant end = event.minute.instant + minutes(1);
  const auto span = std::upper_bound(lines.unreadable.begin(), lines.unreadable.end(), end,
                                     [](platform::Instant at, const UnreadableSpan& s) { return at <= s.from; });
  if (span != lines.unreadable.begin() && (span - 1)->until >= end) {
    event.outcome = Outcome::unreadable;
    event.reason = (span - 1)->reason;
    event.loggedAt = (span - 1)->from;
    return;
  }
  event.outcome = !lines.begins || end <= *lines.begins ? Outcome::beforeJournal : Outcome::noAgent;
}

/// The events of one job in [since, until), oldest first.
std::vector<Event> classify(const std::vector<DueTime>& due, const std::vector<const AgentLine*>& own,
                            const Lines* lines, platform::Instant since, platform::Instant until) {
  std::vector<Event> events;
  events.reserve(due.size());
  for (const DueTime& minute : due) {
    events.emplace_back();
    events.back().minute = minute;
  }
  std::vector<Event> apart;
  for (const AgentLine* line : own) {  // none without a journal
    if (line->kind == AgentLine::Kind::missed) {
      // The minutes of a skipped hour exist on no real clock, so no due
      // minute found on real instants is theirs; the agent's count stands.
      if (!placeMissed(events, *line) && line->missedFirst.instant >= since && line->missedFirst.instant < until) {
        Event skipped;
        skipped.minute = line->missedFirst;
        skipped.last = line->missedLast;
        skipped.count = std::max<std::int64_t>(line->missedCount, 1);
        skipped.outcome = Outcome::missed;
        skipped.ownLine = true;
        skipped.reason = line->reason;
        skipped.loggedAt = line->at;
        apart.push_back(std::move(skipped));
      }
    } else if (!placeOwnLine(events, *line) && line->at >= since && line->at < until) {
      apart.push_back({.minute = DueTimeAt(floor<minutes>(line->at)),
                       .outcome = line->kind == AgentLine::Kind::started ? Outcome::started : Outcome::failed,
                       .due = false,
                       .ownLine = true,
                       .pid = line->pid,
                       .reason = line->reason,
                       .loggedAt = line->at});
    }
  }
  for (Event& event : events)
    if (!event.ownLine && lines) explainSilence(event, *lines);
  // A minute still running may be yet to be ticked.
  while (!events.empty() && !events.back().ownLine && events.back().minute.instant + minutes(1) > until)
    events.pop_back();
  if (apart.empty()) return events;
  std::stable_sort(apart.begin(), apart.end(),
                   [](const Event& a, const Event& b) { return a.minute.instant < b.minute.instant; });
  std::vector<Event> merged;
  merged.reserve(events.size() + apart.size());
  std::merge(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()),
             std::make_move_iterator(apart.begin()), std::make_move_iterator(apart.end()), std::back_inserter(merged),
             [](const Event& a, const Event& b) { return a.minute.instant < b.minute.instant; });
  return merged;
}

bool sameRun(const HistoryRun& run, const Event& event) {
  return run.outcome == event.outcome && run.due == event.due && run.reason == event.reason;
}

JobHistory historyOf(const JobReport& job, const std::vector<Event>& events) {
  JobHistory history{.name = job.name, .time = job.time, .totals = {}, .due = 0, .runs = {}};
  for (const Event& event : events) {
    if (event.due) {
      history.due += event.count;
      history.totals[static_cast<std::size_t>(event.outcome)] += event.count;
    }
    if (history.runs.empty() || !sameRun(history.runs.back(), event))
      history.runs.push_back({.outcome = event.outcome,
                              .due = event.due,
                              .first = event.minute,
                              .last = event.minute,
                              .count = 0,
                              .pid = 0,
                              .reason = event.reason,
                              .loggedAt = std::nullopt});
    HistoryRun& run = history.runs.back();
    run.last = event.last.value_or(event.minute);
    run.count += event.count;
    if (event.pid != 0) run.pid = event.pid;
    if (event.outcome != Outcome::started && event.outcome != Outcome::failed && event.loggedAt)
      run.loggedAt = event.loggedAt;
  }
  return history;
}

TimeFieldTexts fieldsOf(const JobReport& job) {
  return job.time ? SplitTimeExpression(*job.time) : SplitTimeExpression(std::nullopt);
}

/// The job's own lines; none without a journal.
const std::vector<const AgentLine*>& ownLines(const Lines* lines, const JobReport& job) {
  static const std::vector<const AgentLine*> kNone;
  if (!lines) return kNone;
  const auto found = lines->byJob.find(platform::outsideText(job.name));
  return found == lines->byJob.end() ? kNone : found->second;
}

}  // namespace

HistoryReport HistoryOf(const ScheduleReport& report, const std::optional<AgentJournal>& journal,
                        platform::Instant since, platform::Instant until) {
  HistoryReport history{
      .since = since, .until = until, .journalRead = journal.has_value(), .journalBegins = {}, .jobs = {}};
  std::optional<Lines> lines;
  if (journal) {
    lines = sortLines(*journal);
    history.journalBegins = journal->begins;
  }
  const Lines* read = lines ? &*lines : nullptr;
  for (const JobReport& job : report.jobs) {
    const std::vector<DueTime> due = NextDueTimes(fieldsOf(job), since, until, kNoLimit);
    const std::vector<Event> events = classify(due, ownLines(read, job), read, since, until);
    history.jobs.push_back(historyOf(job, events));
  }
  return history;
}

std::vector<std::optional<platform::Instant>> LastDueMinutes(const ScheduleReport& report, platform::Instant until) {
  // Near windows first: a job due often is found in the last hour without
  // going through a week of its minutes.
  const platform::Instant end = floor<minutes>(until);
  std::vector<std::optional<platform::Instant>> last;
  for (const JobReport& job : report.jobs) {
    const TimeFieldTexts fields = fieldsOf(job);
    std::optional<platform::Instant> found;
    for (const hours back : {hours(1), hours(24), duration_cast<hours>(kHistoryWindow)}) {
      const std::vector<DueTime> due = NextDueTimes(fields, end - back, end, kNoLimit);
      if (!due.empty()) {
        found = due.back().instant;
        break;
      }
    }
    last.push_back(found);
  }
  return last;
}

std::vector<std::optional<HistoryRun>> LastDueOutcomes(const ScheduleReport& report,
                                                       const std::vector<std::optional<platform::Instant>>& minutes,
                                                       const AgentJournal& journal, platform::Instant until) {
  const Lines lines = sortLines(journal);
  std::vector<std::optional<HistoryRun>> outcomes;
  for (std::size_t i = 0; i < report.jobs.size(); ++i) {
    if (i >= minutes.size() || !minutes[i]) {
      outcomes.emplace_back();
      continue;
    }
    const std::vector<Event> events =
        classify({DueTimeAt(*minutes[i])}, ownLines(&lines, report.jobs[i]), &lines, *minutes[i], until);
    if (events.empty() || !events.front().due) {
      outcomes.emplace_back();
      continue;
    }
    outcomes.push_back(historyOf(report.jobs[i], {events.front()}).runs.front());
  }
  return outcomes;
}

}  // namespace inspector
