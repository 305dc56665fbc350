/*
 * Keeps the table of running job processes, logs their ends, and turns the table into text and
 * back for an upgraded executable. Two maps share the state: byPid_ owns the jobs and pidsByName_
 * indexes their pids; started() and ended() change both together, so a pid is in one exactly when
 * it is in the other. An end goes from ended() to logEnd(), which writes its line or counts it for
 * logUnloggedEnds(). takeOver() feeds what ParseHandOverText() accepts back through started().
 */
#include "Pendrel/RunningJobs.h"

#include "platform/Log.h"
#include "platform/Process.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include <sys/wait.h>

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kHandOverHead = "pendrel-running-jobs 1";
constexpr std::size_t kMaxHandedName = 2048;

bool failed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

template <typename Number>
bool readNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops without an error at the first character it cannot use, so "12x" reads 12;
  // only the check that it reached the end refuses it.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

/// "HH:MM" => its hour and minute; nullopt for anything else.
std::optional<platform::LocalTimeFields> minuteOf(std::string_view text) {
  platform::LocalTimeFields minute;
  // "-5:10" has the right length and colon, and its hour reads as -5, so the lower bounds are
  // needed as well as the upper ones.
  if (text.size() != 5 || text[2] != ':' || !readNumber(text.substr(0, 2), minute.hour) ||
      !readNumber(text.substr(3), minute.minute) || minute.hour < 0 || minute.hour > 23 || minute.minute < 0 ||
      minute.minute > 59)
    return std::nullopt;
  return minute;
}

/// A name as outsideText() leaves one: printable bytes, UTF-8 included.
bool isLoggedName(std::string_view text) {
  if (text.empty() || text.size() > kMaxHandedName) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f;
  });
}

/// One "<pid> <started> <minute> <name>" line; nullopt when any part fails.
std::optional<HandedOverJob> parseLine(std::string_view line, nanoseconds now) {
  // Only the first three spaces cut, so a name may hold spaces itself: "812 5000 10:05 disk check"
  // leaves "disk check" in line.
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    part = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  pid_t pid = 0;
  long long started = 0;
  // To the wait and kill calls, 0 and negative numbers mean groups of processes, and 1 is init, so
  // none of them can name a job.
  if (!readNumber(parts[0], pid) || pid < 2) return std::nullopt;
  if (!readNumber(parts[1], started) || started < 0 || nanoseconds(started) > now) return std::nullopt;
  const std::optional<platform::LocalTimeFields> minute = minuteOf(parts[2]);
  if (!minute || !isLoggedName(line)) return std::nullopt;
  return HandedOverJob{pid, RunningJob{std::string(line), nanoseconds(started), *minute}};
}

}  // namespace

JobEnd JobEndOf(int status, nanoseconds ranFor) {
  JobEnd end;
  if (WIFEXITED(status)) end.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  end.duration = std::chrono::duration_cast<std::chrono::microseconds>(std::max(ranFor, nanoseconds::zero()));
  return end;
}

std::optional<std::pair<pid_t, RunningJob>> RunningJobs::started(pid_t pid, RunningJob job) {
  // A pid already here was one whose end never came (a scripted system's
  // made-up pids): the system hands a pid out again only once it is
  // collected.
  if (const auto old = byPid_.find(pid); old != byPid_.end()) {
    std::vector<pid_t>& pids = pidsByName_[old->second.name];
    std::erase(pids, pid);
    // The name is read from the entry itself, so this must come before byPid_.erase(old).
    if (pids.empty()) pidsByName_.erase(old->second.name);
    byPid_.erase(old);
  }
  // Checked after the stale entry is gone, so a reused pid can take its place in a full table, and
  // before pidsByName_ is touched, so a refused job leaves no empty list behind.
  if (byPid_.size() >= kMaxRunningJobs) return std::nullopt;
  std::vector<pid_t>& pids = pidsByName_[job.name];
  std::optional<std::pair<pid_t, RunningJob>> previous;
  if (!pids.empty()) previous.emplace(pids.back(), byPid_.at(pids.back()));
  pids.push_back(pid);
  byPid_.emplace(pid, std::move(job));
  return previous;
}

void RunningJobs::ended(const platform::ChildEnd& end) {
  const auto found = byPid_.find(end.pid);
  if (found == byPid_.end()) return;
  // Moved out first, since erasing the entry destroys it and the name is still needed for the
  // index and the log line.
  const RunningJob job = std::move(found->second);
  byPid_.erase(found);
  std::vector<pid_t>& pids = pidsByName_[job.name];
  std::erase(pids, end.pid);
  if (pids.empty()) pidsByName_.erase(job.name);
  logEnd(end.pid, job, end);
}

void RunningJobs::logEnd(pid_t pid, const RunningJob& job, const platform::ChildEnd& end) {
  const long long second = std::chrono::floor<std::chrono::seconds>(end.bootTime).count();
  if (second != lineSecond_) {
    lineSecond_ = second;
    linesInSecond_ = 0;
  }
  if (linesInSecond_ >= kEndLinesPerSecond) {
    // Only the first end over the bound arms the timer; later ones join its count until
    // logUnloggedEnds() sets it to zero. With 250 ends in one second, 100 get lines, 150 are
    // counted and one timer runs.
    if (unlogged_ == 0)
      armTimer_(std::chrono::seconds(1), [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) logUnloggedEnds();
      });
    ++unlogged_;
    if (failed(end.status)) ++unloggedFailed_;
    return;
  }
  ++linesInSecond_;
  WriteLogLine(JobEndLine(job.name, schedule_, pid, JobEndOf(end.status, end.bootTime - job.started)));
}

void RunningJobs::logUnloggedEnds() {
  if (unlogged_ == 0) return;
  WriteLogLine(JobEndsUnloggedLine(schedule_, unlogged_, unloggedFailed_, kEndLinesPerSecond));
  unlogged_ = unloggedFailed_ = 0;
}

std::string RunningJobs::handOverText() const {
  std::string text(kHandOverHead);
  text += '\n';
  std::size_t leftOut = 0;
  for (const auto& [pid, job] : byPid_) {
    char head[64];
    const int length =
        std::snprintf(head, sizeof head, "%d %lld %02d:%02d ", static_cast<int>(pid),
                      static_cast<long long>(job.started.count()), job.minute.hour % 100, job.minute.minute % 100);
    if (text.size() + static_cast<std::size_t>(length) + job.name.size() + 1 > kMaxHandOverBytes) {
      ++leftOut;
      // A shorter entry further on may still fit, so the loop goes on.
      continue;
    }
    text.append(head, static_cast<std::size_t>(length)).append(job.name) += '\n';
  }
  if (leftOut > 0)
    platform::log("error: " + std::to_string(leftOut) +
                  " running jobs are too many to hand on to the upgraded executable; their ends will not be logged");
  return text;
}

std::vector<HandedOverJob> ParseHandOverText(std::string_view text, nanoseconds now, std::size_t& refused) {
  refused = 0;
  std::vector<HandedOverJob> jobs;
  const std::size_t headEnd = text.find('\n');
  if (text.size() > kMaxHandOverBytes || text.substr(0, headEnd) != kHandOverHead) {
    refused = 1;
    return jobs;
  }
  text.remove_prefix(std::min(text.size(), headEnd + 1));
  std::unordered_set<pid_t> pids;
  while (!text.empty()) {
    // Without a final newline find() gives npos, and min() turns that into the rest of the text.
    const std::size_t lineEnd = std::min(text.find('\n'), text.size());
    const std::optional<HandedOverJob> job = parseLine(text.substr(0, lineEnd), now);
    text.remove_prefix(std::min(text.size(), lineEnd + 1));
    // Of two lines with the same pid the first counts; a line that did not parse claims no pid.
    if (!job || !pids.insert(job->pid).second) {
      ++refused;
      continue;
    }
    jobs.push_back(*job);
  }
  return jobs;
}

void RunningJobs::takeOver(std::string_view text, nanoseconds now) {
  std::size_t refused = 0;
  // An entry whose pid is not a child here is dropped without adding to refused, which
  // ParseHandOverText() alone sets.
  for (HandedOverJob& handed : ParseHandOverText(text, now, refused))
    if (platform::isWaitableChild(handed.pid)) started(handed.pid, std::move(handed.job));
  if (refused > 0)
    platform::log("error: " + std::to_string(refused) +
                  " entries of the running jobs handed on by the executable before the upgrade could not be read; "
                  "their ends will not be logged");
}
