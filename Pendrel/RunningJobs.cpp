#include "Pendrel/RunningJobs.h"

#include "platform/Log.h"
#include "platform/Process.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>
#include <unordered_set>

#include <sys/wait.h>

namespace {

using std::chrono::nanoseconds;

constexpr std::string_view kHandOverHead = "pendrel-running-jobs 1";
constexpr std::size_t kMaxHandedName = 2048;

/// "12.4", "40", "3725": tenths under 100 s, whole seconds from there.
std::string seconds(nanoseconds ranFor) {
  ranFor = std::max(ranFor, nanoseconds::zero());
  const long long tenths = (ranFor + std::chrono::milliseconds(50)) / std::chrono::milliseconds(100);
  if (tenths >= 1000) return std::to_string((tenths + 5) / 10);
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "");
}

bool failed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

template <typename Number>
bool readNumber(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool isMinute(std::string_view text) {
  int hour = 0, minute = 0;
  return text.size() == 5 && text[2] == ':' && readNumber(text.substr(0, 2), hour) &&
         readNumber(text.substr(3), minute) && hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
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
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    part = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  pid_t pid = 0;
  long long started = 0;
  if (!readNumber(parts[0], pid) || pid < 2) return std::nullopt;
  if (!readNumber(parts[1], started) || started < 0 || nanoseconds(started) > now) return std::nullopt;
  if (!isMinute(parts[2]) || !isLoggedName(line)) return std::nullopt;
  return HandedOverJob{pid, RunningJob{std::string(line), nanoseconds(started), std::string(parts[2])}};
}

}  // namespace

std::string JobEndDescription(int status, nanoseconds ranFor) {
  std::string text;
  if (WIFEXITED(status)) {
    text = std::string(WEXITSTATUS(status) == 0 ? "ended" : "failed") + ": exit status " +
           std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    const std::string name = platform::signalName(WTERMSIG(status));
    text = "failed: killed by signal " + std::to_string(WTERMSIG(status)) + (name.empty() ? "" : " (" + name + ")");
  } else {
    text = "failed: wait status " + std::to_string(status);
  }
  return text + " after " + seconds(ranFor) + " s";
}

std::optional<std::pair<pid_t, RunningJob>> RunningJobs::started(pid_t pid, RunningJob job) {
  // A pid already here was one whose end never came (a scripted system's
  // made-up pids): the system hands a pid out again only once it is
  // collected.
  if (const auto old = byPid_.find(pid); old != byPid_.end()) {
    std::vector<pid_t>& pids = pidsByName_[old->second.name];
    std::erase(pids, pid);
    if (pids.empty()) pidsByName_.erase(old->second.name);
    byPid_.erase(old);
  }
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
    if (unlogged_ == 0)
      armTimer_(std::chrono::seconds(1), [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) logUnloggedEnds();
      });
    ++unlogged_;
    if (failed(end.status)) ++unloggedFailed_;
    return;
  }
  ++linesInSecond_;
  const nanoseconds ranFor = std::max(end.bootTime - job.started, nanoseconds::zero());
  platform::LogFields fields{.job = job.name, .schedule = schedule_, .pid = pid};
  if (WIFEXITED(end.status)) fields.exitStatus = WEXITSTATUS(end.status);
  if (WIFSIGNALED(end.status)) fields.signal = WTERMSIG(end.status);
  fields.durationUsec = std::chrono::duration_cast<std::chrono::microseconds>(ranFor).count();
  platform::log(failed(end.status) ? platform::LogPriority::warning : platform::LogPriority::info,
                "job " + job.name + " (pid " + std::to_string(pid) + ") " + JobEndDescription(end.status, ranFor),
                fields);
}

void RunningJobs::logUnloggedEnds() {
  if (unlogged_ == 0) return;
  platform::LogFields fields{.job = {}, .schedule = schedule_};
  fields.unloggedEnds = unlogged_;
  platform::log(unloggedFailed_ > 0 ? platform::LogPriority::warning : platform::LogPriority::info,
                std::to_string(unlogged_) + " more job ends past " + std::to_string(kEndLinesPerSecond) +
                    " lines a second, not logged one by one: " + std::to_string(unlogged_ - unloggedFailed_) +
                    " ended with exit status 0, " + std::to_string(unloggedFailed_) + " failed",
                fields);
  unlogged_ = unloggedFailed_ = 0;
}

std::string RunningJobs::handOverText() const {
  std::vector<std::pair<pid_t, const RunningJob*>> latestFirst;
  for (const auto& [pid, job] : byPid_) latestFirst.emplace_back(pid, &job);
  std::sort(latestFirst.begin(), latestFirst.end(),
            [](const auto& a, const auto& b) { return a.second->started > b.second->started; });
  std::string text(kHandOverHead);
  text += '\n';
  std::size_t leftOut = 0;
  for (const auto& [pid, job] : latestFirst) {
    const std::string line =
        std::to_string(pid) + " " + std::to_string(job->started.count()) + " " + job->minute + " " + job->name + "\n";
    if (text.size() + line.size() > kMaxHandOverBytes) {
      ++leftOut;
      continue;
    }
    text += line;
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
    const std::size_t lineEnd = std::min(text.find('\n'), text.size());
    const std::optional<HandedOverJob> job = parseLine(text.substr(0, lineEnd), now);
    text.remove_prefix(std::min(text.size(), lineEnd + 1));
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
  for (HandedOverJob& handed : ParseHandOverText(text, now, refused))
    if (platform::isWaitableChild(handed.pid)) started(handed.pid, std::move(handed.job));
  if (refused > 0)
    platform::log("error: " + std::to_string(refused) +
                  " entries of the running jobs handed on by the executable before the upgrade could not be read; "
                  "their ends will not be logged");
}
