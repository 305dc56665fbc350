// Due minutes matched with the agent's lines.
#include "pendrel-schedule/History.h"

#include "Pendrel/TimeExpression.h"
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/NextDue.h"
#include "platform/Log.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace inspector {

using namespace std::chrono;

namespace {

/// How long after its minute began a line may still be that minute's: a
/// tick runs one second past the turn and takes milliseconds, more for a
/// schedule of many thousand jobs.
constexpr seconds kLineLag{65};

constexpr int kNoLimit = std::numeric_limits<int>::max();

}  // namespace

namespace {

/// A time in which the schedule file could not be read: from an "error
/// reading schedule" line to the next line that shows a good read (a line of
/// a job's) or a new agent, which says the error again if it still holds.
struct UnreadableSpan {
  platform::Instant from, until;
  std::string reason;
};

/// A new version of the schedule that added (or removed) a job.
struct JobChange {
  platform::Instant at;
  bool added = false;
};

/// What the whole journal says, ready for each job.
struct Lines {
  Lines(const std::vector<AgentLine>& credited, const std::set<std::int64_t>& endedAgents)
      : ends(credited, endedAgents) {}
  std::map<std::string, std::vector<const AgentLine*>> byJob;
  std::vector<UnreadableSpan> unreadable;
  /// By job (as logged), oldest first.
  std::map<std::string, std::vector<JobChange>> changes;
  std::optional<platform::Instant> begins;
  JobEnds ends;
};

/// Whether a line shows that the schedule was read anew: a job's start,
/// failure or missed minutes, or an agent that goes on to read it (which
/// says the error again if it still holds). A job's end does not.
bool showsARead(const AgentLine& line, const std::set<const AgentLine*>& agentRuns) {
  switch (line.kind) {
    case LogLineKind::jobStarted:
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
    case LogLineKind::jobMissed:
    case LogLineKind::scheduleChanged:
      return true;
    default:
      return agentRuns.contains(&line);
  }
}

Lines sortLines(const std::vector<AgentLine>& credited, const AgentJournal& journal) {
  Lines lines(credited, journal.endedAgents);
  lines.begins = journal.begins;
  const std::vector<const AgentLine*> runs = AgentRuns(credited);
  const std::set<const AgentLine*> agentRuns(runs.begin(), runs.end());
  std::optional<UnreadableSpan> open;
  for (const AgentLine& line : credited) {
    if (open && (line.kind == LogLineKind::scheduleUnreadable || showsARead(line, agentRuns))) {
      open->until = line.at;
      lines.unreadable.push_back(std::move(*open));
      open.reset();
    }
    if (line.kind == LogLineKind::scheduleUnreadable)
      open = UnreadableSpan{line.at, platform::Instant::max(), line.reason};
    if (!line.job.empty() && !IsJobEnd(line.kind)) lines.byJob[line.job].push_back(&line);
    for (const std::string& job : line.jobsAdded) lines.changes[job].push_back({line.at, true});
    for (const std::string& job : line.jobsRemoved) lines.changes[job].push_back({line.at, false});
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
  /// started: its start line, and how that start ended.
  const AgentLine* start = nullptr;
  std::optional<StartEnd> end;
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
  if (event.ownLine && (event.outcome == Outcome::started || line.kind != LogLineKind::jobStarted)) return true;
  event.ownLine = true;
  event.outcome = line.kind == LogLineKind::jobStarted ? Outcome::started : Outcome::notStarted;
  event.pid = line.pid;
  event.start = line.kind == LogLineKind::jobStarted ? &line : nullptr;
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

/// Whether the job was out of the schedule in the minute that ends at
/// `end`: the first change after that minute adds it, or the last one up
/// to it removes it. A change read by a minute's tick holds for that
/// minute: a line written in it counts as up to it.
bool outOfSchedule(const std::vector<JobChange>* changes, platform::Instant end) {
  if (!changes) return false;
  const auto after = std::lower_bound(changes->begin(), changes->end(), end,
                                      [](const JobChange& c, platform::Instant at) { return c.at < at; });
  if (after != changes->end()) return after->added;
  return !changes->back().added;
}

/// A due minute without a line of its own.
void explainSilence(Event& event, const Lines& lines, const std::vector<JobChange>* changes) {
  const platform::Instant end = event.minute.instant + minutes(1);
  if (outOfSchedule(changes, end)) {
    event.outcome = Outcome::notInSchedule;
    return;
  }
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

/// Each start's end, joined by its process and time.
void endStarts(std::vector<Event>& events, std::vector<Event>& apart, const JobEnds& ends) {
  for (std::vector<Event>* list : {&events, &apart})
    for (Event& event : *list)
      if (event.start) event.end = ends.of(*event.start);
}

/// The events of one job in [since, until), oldest first.
std::vector<Event> classify(const std::vector<DueTime>& due, const std::vector<const AgentLine*>& own,
                            const std::vector<JobChange>* changes, const Lines* lines, platform::Instant since,
                            platform::Instant until) {
  std::vector<Event> events;
  events.reserve(due.size());
  for (const DueTime& minute : due) {
    events.emplace_back();
    events.back().minute = minute;
  }
  std::vector<Event> apart;
  for (const AgentLine* line : own) {  // none without a journal
    if (line->kind == LogLineKind::jobMissed) {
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
                       .outcome = line->kind == LogLineKind::jobStarted ? Outcome::started : Outcome::notStarted,
                       .due = false,
                       .ownLine = true,
                       .pid = line->pid,
                       .reason = line->reason,
                       .loggedAt = line->at,
                       .start = line->kind == LogLineKind::jobStarted ? line : nullptr,
                       .end = std::nullopt});
    }
  }
  for (Event& event : events)
    if (!event.ownLine && lines) explainSilence(event, *lines, changes);
  if (lines) endStarts(events, apart, lines->ends);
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

bool sameEnd(const std::optional<StartEnd>& a, const std::optional<StartEnd>& b) {
  if (!a || !b) return !a && !b;
  return a->end == b->end && a->exitStatus == b->exitStatus && a->signal == b->signal;
}

bool sameRun(const HistoryRun& run, const Event& event) {
  return run.outcome == event.outcome && run.due == event.due && run.reason == event.reason &&
         sameEnd(run.end, event.end);
}

JobHistory historyOf(const JobReport& job, const std::vector<Event>& events) {
  JobHistory history{.name = job.name, .time = job.time, .totals = {}, .due = 0, .runs = {}};
  for (const Event& event : events) {
    if (event.due) {
      history.due += event.count;
      history.totals[static_cast<std::size_t>(VerdictOf(event.outcome, event.end))] += event.count;
    }
    if (history.runs.empty() || !sameRun(history.runs.back(), event))
      history.runs.push_back({.outcome = event.outcome,
                              .due = event.due,
                              .first = event.minute,
                              .last = event.minute,
                              .count = 0,
                              .pid = 0,
                              .reason = event.reason,
                              .loggedAt = std::nullopt,
                              .end = std::nullopt});
    HistoryRun& run = history.runs.back();
    run.last = event.last.value_or(event.minute);
    run.count += event.count;
    if (event.pid != 0) run.pid = event.pid;
    if (event.end) run.end = event.end;
    if (event.outcome != Outcome::started && event.outcome != Outcome::notStarted && event.loggedAt)
      run.loggedAt = event.loggedAt;
  }
  return history;
}

TimeFieldTexts fieldsOf(const JobReport& job) {
  return job.time ? SplitTimeExpression(*job.time) : SplitTimeExpression(std::nullopt);
}

/// The changes of the schedule that added or removed the job; nullptr for
/// none (or no journal).
const std::vector<JobChange>* changesOf(const Lines* lines, const JobReport& job) {
  if (!lines) return nullptr;
  const auto found = lines->changes.find(platform::outsideText(job.name));
  return found == lines->changes.end() ? nullptr : &found->second;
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
      .file = report.path, .since = since, .until = until, .journalRead = journal.has_value(), .journalBegins = {},
      .jobs = {}};
  std::vector<AgentLine> credited;
  std::optional<Lines> lines;
  if (journal) {
    credited = CreditedLines(*journal, platform::outsideText(report.path));
    lines = sortLines(credited, *journal);
    history.journalBegins = journal->begins;
  }
  const Lines* read = lines ? &*lines : nullptr;
  for (const JobReport& job : report.jobs) {
    const std::vector<DueTime> due = NextDueTimes(fieldsOf(job), since, until, kNoLimit);
    const std::vector<Event> events = classify(due, ownLines(read, job), changesOf(read, job), read, since, until);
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

std::vector<std::optional<HistoryRun>> LastOutcomes(const ScheduleReport& report,
                                                    const std::vector<std::optional<platform::Instant>>& minutes,
                                                    const std::vector<std::optional<platform::Instant>>& starts,
                                                    const AgentJournal& journal, platform::Instant until) {
  const std::vector<AgentLine> credited = CreditedLines(journal, platform::outsideText(report.path));
  const Lines lines = sortLines(credited, journal);
  std::vector<std::optional<HistoryRun>> outcomes;
  for (std::size_t i = 0; i < report.jobs.size(); ++i) {
    // Every due minute from there on, the current one included: its line,
    // once there, is its own and never an earlier minute's.
    platform::Instant from = i < minutes.size() && minutes[i] ? *minutes[i] : floor<std::chrono::minutes>(until);
    if (i < starts.size() && starts[i]) from = std::min<platform::Instant>(from, floor<std::chrono::minutes>(*starts[i]));
    const std::vector<DueTime> due = NextDueTimes(fieldsOf(report.jobs[i]), from, until, kNoLimit);
    const std::vector<Event> events = classify(due, ownLines(&lines, report.jobs[i]), changesOf(&lines, report.jobs[i]), &lines, from, until);
    if (events.empty()) {
      outcomes.emplace_back();
      continue;
    }
    outcomes.push_back(historyOf(report.jobs[i], {events.back()}).runs.front());
  }
  return outcomes;
}

}  // namespace inspector
