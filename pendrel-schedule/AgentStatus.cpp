/*
 * Tells whether an agent runs for a schedule, since when and in which version, and words that as a
 * line of text or as JSON. The kernel's lock table decides whether one is running and gives its
 * pid; the journal adds the start, the version and, for a stopped agent, its last line. The
 * journal handle is shared state: each search sets its matches and moves its position, and the
 * entry is then read from where the search stopped. So a search and the reading of its entry must
 * stay together.
 */
#include "pendrel-schedule/AgentStatus.h"

#include "Pendrel/LogLines.h"
#include "Pendrel/Identity.h"
#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/Journal.h"
#include "pendrel-schedule/NextDue.h"
#include "pendrel-schedule/Outcome.h"
#include "pendrel-schedule/Text.h"
#include "platform/Log.h"
#include "platform/Text.h"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <systemd/sd-journal.h>

namespace inspector {

namespace {

// The whole text must be a number: "fe" in base 16 gives 254, while "12a" in base 10, a sign or an
// empty text gives nullopt.
std::optional<unsigned long long> numberIn(std::string_view text, int base) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// A line of the journal's current entry: when, and by which agent.
struct Found {
  platform::Instant at;
  std::int64_t pid = 0;
  std::string boot;
};

// An entry without a readable time is no find, but a missing or malformed pid only becomes 0,
// unknown.
std::optional<Found> current(sd_journal* journal) {
  const std::optional<platform::Instant> at = EntryInstant(journal);
  if (!at) return std::nullopt;
  Found found{.at = *at, .pid = 0, .boot = std::string(EntryField(journal, "_BOOT_ID"))};
  found.pid = static_cast<std::int64_t>(numberIn(EntryField(journal, "_PID"), 10).value_or(0));
  return found;
}

/// The newest of the agent's lines that `also` narrows to; nullopt when
/// there is none.
std::optional<Found> newest(sd_journal* journal, const std::vector<std::string>& also) {
  // Seeking the tail only moves past the last entry; the step back lands on one, and returns 0
  // when nothing matches.
  if (!MatchAgentLines(journal, also) || sd_journal_seek_tail(journal) < 0 || sd_journal_previous(journal) <= 0)
    return std::nullopt;
  return current(journal);
}

/// The newest start or take-over of an agent that then ran for the schedule
/// (among the lines that `also` narrows to): an agent whose newest such line
/// says that it waits for another never ran, unless it took over later.
std::optional<Found> newestRun(sd_journal* journal, const std::vector<std::string>& also) {
  // Bounds the entries read, the unreadable ones included; a run further back than this is not
  // found.
  constexpr int kLookBack = 1000;
  if (!MatchAgentLines(journal, also) || sd_journal_seek_tail(journal) < 0) return std::nullopt;
  // Going backwards, an agent's wait is met before the start it cancels. With the starts of 7 and
  // 9 and then a wait by 9, the wait is noted, the start of 9 passed over and the start of 7
  // returned. A line of any other kind would count as a run too, so `also` must admit only starts,
  // waits and take-overs.
  std::set<std::pair<std::string, std::int64_t>> waited;  // by boot and pid
  for (int i = 0; i < kLookBack && sd_journal_previous(journal) > 0; ++i) {
    const std::optional<Found> found = current(journal);
    const std::optional<ReadLine> line = ReadLogLine(CurrentEntry(journal));
    if (!found || !line) continue;
    const std::pair<std::string, std::int64_t> agent{found->boot, found->pid};
    if (line->kind == LogLineKind::agentWaits) waited.insert(agent);
    else if (line->kind == LogLineKind::agentTookOver || !waited.contains(agent)) return found;
  }
  return std::nullopt;
}

// A journal match term, FIELD=value, for the lines of one kind.
std::string id(LogLineKind kind) {
  return std::string(LogLineFieldName(LogLineField::messageId)) + "=" + std::string(LogLineId(kind));
}

Json isoTime(const std::optional<platform::Instant>& at) { return at ? Json(IsoLocal(*at)) : Json(nullptr); }

}  // namespace

// The lock table names files by device and inode, not by path, so the path is resolved with stat
// first. A file that does not exist has no holder.
std::optional<std::int64_t> LockHolder(const std::string& path, std::string_view locks) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return std::nullopt;
  std::istringstream lines{std::string(locks)};
  std::string line;
  while (std::getline(lines, line)) {
    // "1: FLOCK  ADVISORY  WRITE 812 fe:00:4242 0 EOF"; a blocked waiter's
    // line begins "1: -> FLOCK ..." and holds nothing.
    std::istringstream words(line);
    std::string number, type, advisory, mode, pid, where;
    words >> number >> type >> advisory >> mode >> pid >> where;
    // In a blocked waiter's line the second word is "->", so this test drops it as well as locks
    // of other types.
    if (type != "FLOCK") continue;
    // Without a first colon, `first + 1` wraps round to 0 and the second search finds none either.
    const std::size_t first = where.find(':'), second = where.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    // The device numbers are hexadecimal and the inode decimal: "fe:00:4242" is major 254, minor
    // 0, inode 4242. The locals can share their names with the macros major() and minor(), which
    // expand only before a parenthesis.
    const auto major = numberIn(std::string_view(where).substr(0, first), 16);
    const auto minor = numberIn(std::string_view(where).substr(first + 1, second - first - 1), 16);
    const auto inode = numberIn(std::string_view(where).substr(second + 1), 10);
    const auto holder = numberIn(pid, 10);
    if (major && minor && inode && holder && *inode == file.st_ino && *major == major(file.st_dev) &&
        *minor == minor(file.st_dev))
      return static_cast<std::int64_t>(*holder);
  }
  return std::nullopt;
}

// Each early return hands back what is known so far: without a journal, or without a start line in
// it, a running agent still has its pid.
AgentStatus ReadAgentStatus(const std::string& lockPath, std::string_view schedule,
                            const std::optional<std::string>& directory) {
  AgentStatus status;
  std::ifstream in("/proc/locks");
  const std::string locks((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (const std::optional<std::int64_t> holder = LockHolder(lockPath, locks)) {
    status.running = true;
    status.pid = *holder;
  }
  const JournalHandle journal = OpenJournal(directory);
  if (!journal) return status;
  const std::string ofSchedule = std::string(LogLineFieldName(LogLineField::schedule)) + "=" + std::string(schedule);
  // By the journal's matching rules, terms for the same field are alternatives and different
  // fields must all hold: this schedule, and any of the three kinds.
  std::vector<std::string> began = {ofSchedule, id(LogLineKind::agentStarted), id(LogLineKind::agentWaits),
                                    id(LogLineKind::agentTookOver)};
  // Keeps to the lock holder's own lines, so that another agent's start is not given as its own.
  if (status.running) began.push_back("_PID=" + std::to_string(status.pid));
  const std::optional<Found> start = newestRun(journal.get(), began);
  if (!start) return status;
  status.since = start->at;
  // For a stopped agent this is the first pid known; for a running one the match above already
  // fixed it.
  status.pid = start->pid;
  // The boot is needed beside the pid, since pids are used again after a restart. The start's id
  // must stay last, because it is popped off below.
  std::vector<std::string> sameAgent = {ofSchedule, "_PID=" + std::to_string(start->pid), "_BOOT_ID=" + start->boot,
                                        id(LogLineKind::agentStarted)};
  // The run may have begun with a take-over, so the version is looked up in the agent's start
  // line. The search leaves the journal on that entry for CurrentEntry to read.
  if (newest(journal.get(), sameAgent)) {
    const std::optional<ReadLine> line = ReadLogLine(CurrentEntry(journal.get()));
    if (line) status.version = line->version;
  }
  if (!status.running) {
    // Without the start's id, a line of any kind from that process counts as its last.
    sameAgent.pop_back();
    if (const std::optional<Found> last = newest(journal.get(), sameAgent)) status.lastLine = last->at;
  }
  return status;
}

std::string AgentStatusText(const AgentStatus& status, int thisYear) {
  const auto shortTime = [&](platform::Instant at) {
    return detail::FormatShortLocal(platform::localTimeFields(at), thisYear);
  };
  // When first: what a cut at the width leaves out is the pid and version.
  const std::string who = ", pid " + std::to_string(status.pid) + (status.version.empty() ? "" : ", version " + status.version);
  if (status.running)
    return "agent: running " + (status.since ? "since " + shortTime(*status.since) : "(no start line in the journal)") +
           who;
  // With no run found there is no pid or version to show either, so `who` is left out.
  if (!status.since) return "agent: not running, none in the journal";
  std::string until;
  if (status.lastLine) {
    const platform::LocalTimeFields began = platform::localTimeFields(*status.since);
    const platform::LocalTimeFields last = platform::localTimeFields(*status.lastLine);
    // An end on the day of the start needs only its clock time; one past midnight gets the date
    // too.
    const bool sameDay = began.year == last.year && began.month == last.month && began.dayOfMonth == last.dayOfMonth;
    until = " to " + (sameDay ? detail::FormatClock(last.hour, last.minute) : shortTime(*status.lastLine));
  }
  return "agent: not running; last ran " + shortTime(*status.since) + until + who;
}

// Unknown values become null rather than 0 or "", and the keys are the same in every state.
Json AgentStatusJson(const AgentStatus& status) {
  return {{"running", status.running},
          {"pid", status.pid ? Json(status.pid) : Json(nullptr)},
          {"version", status.version.empty() ? Json(nullptr) : Json(status.version)},
          {"since", isoTime(status.since)},
          {"lastLine", isoTime(status.lastLine)}};
}

// For "/data/a.plist" the lock is in "/data"; a bare file name gives "./", the current folder.
// Without an app ID there is no path.
std::optional<std::string> LockPathBeside(const std::string& schedule) {
  const std::optional<std::string> id = AppIDByServerType(GetServerTypeForCurrentApp());
  if (!id) return std::nullopt;
  const std::size_t slash = schedule.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : schedule.substr(0, slash);
  return folder + "/" + *id + ".Pendrel.lock";
}

}  // namespace inspector
