// The agent's lines of one schedule as the agent writes them: read from the
// journal and waited for with sd-journal's own descriptor, so that a reader
// sleeps until journald has written something. Only lines that name the
// schedule (PENDREL_SCHEDULE) count: those of the journal's own protocol. An
// agent that logs through syslog names no schedule on most of its lines, and
// is not followed.
//
// Journal files that journald rotates, vacuums or replaces while they are
// followed are taken up by sd-journal itself (sd_journal_process); the
// position is kept, so no line is given twice.
#pragma once

#include "Pendrel/LogLines.h"
#include "pendrel-schedule/Journal.h"
#include "pendrel-schedule/Outcome.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace inspector {

/// One of the agent's lines as --follow and --notify take it.
struct FollowEvent {
  platform::Instant at;
  ReadLine line;
  /// The journal's PRIORITY (3 error, 4 warning, 6 info).
  int priority = 6;
  /// The agent process that wrote it (the journal's _PID).
  std::int64_t agentPid = 0;
  /// The message as logged, for the lines whose words are the agent's own
  /// (no lock, uncounted ends).
  std::string message;
};

/// FollowRun - A job's line (and an unreadable schedule's) as the one run
/// of one due minute that the views tell outcomes by: a start (running, its
/// pid), an end (its verdict), not started, missed (the gap's first and last
/// minute and count), unreadable; nullopt for the agent's own lines.
std::optional<HistoryRun> FollowRun(const FollowEvent& event);

/// FollowCode - One stable word per event, for scripts: a start "started";
/// a job's outcome its verdict's code (OUTCOMES: "succeeded", "failed",
/// "killed", "not-started", "missed", "unreadable"); the agent's own lines
/// "agent-started", "agent-waits", "agent-took-over", "no-lock",
/// "ends-unlogged", "schedule-changed".
std::string_view FollowCode(const FollowEvent& event);

/// FollowText - The event in the views' words and long time form, one line
/// without its newline; outside text escaped for a terminal. A job's
/// outcome in OutcomeWords; the agent's own lines in its words.
///   "Thu 2026-12-17 03:12  nightly-backup: failed: exit status 3 after 12 min 39 s (pid 4242)"
///   "Thu 2026-12-17 03:00  agent started (version 1.4.0) for schedule /h/schedule.plist (pid 812)"
std::string FollowText(const FollowEvent& event);

/// FollowJson - The event as one JSON document of the view "follow" (of
/// `schedule`, as logged), without a newline: version, view, file,
/// warnings, time, event, job (null for the schedule's lines), priority,
/// agentPid, a job's "run" as the views' run object (OutcomeJson), and
/// where they apply runningPid, agentVersion, holderPid, unloggedEnds,
/// jobsAdded, jobsRemoved; message last.
std::string FollowJson(const FollowEvent& event, std::string_view schedule);

/// Concerns - Whether an event is of the job `loggedJob` (as logged; ""
/// for every job): its own lines, and the lines of the whole schedule
/// (unreadable, no lock, the agent's own, uncounted ends).
bool Concerns(const ReadLine& line, std::string_view loggedJob);

/// RunStart - For an end line, the minute its run began (its time less
/// the run's duration), local; the line's own time otherwise.
platform::Instant RunStart(const FollowEvent& event);

/// Follows one schedule's lines in the journal.
class JournalFollower {
public:
  /// open - The journals this user may read (or those in `directory`),
  /// limited to the agent's lines of `schedule` (as logged), placed before
  /// the first line written from now, or from `since`, on.
  /// nullopt when no journal can be opened.
  static std::optional<JournalFollower> open(const std::optional<std::string>& directory, std::string_view schedule,
                                             std::optional<platform::Instant> since);

  /// fd, events - What to poll(2) for: sd-journal's inotify descriptor.
  int fd() const { return fd_; }
  int events() const;
  /// timeout - How long a poll may sleep before sd-journal wants to be
  /// processed anyway (it then checks the files itself); nullopt for ever.
  std::optional<std::chrono::milliseconds> timeout() const;
  /// process - After a poll: takes in what journald changed (new entries,
  /// rotated and removed files).
  void process();
  /// next - The next line, or nullopt when none waits now. Lines that are
  /// not the agent's known lines are passed over.
  std::optional<FollowEvent> next();

private:
  explicit JournalFollower(JournalHandle journal);
  JournalHandle journal_;
  int fd_ = -1;
};

}  // namespace inspector
