// One agent per schedule. Two agents that read one schedule would each start
// every due job, so only the one that holds the lock beside the schedule
// ticks; another one, started by a desktop's autostart beside the systemd
// unit, by hand, by cron or through su, waits for it to end and then takes
// over. The lock lies in the product data folder, not in a runtime folder:
// every agent that reads a schedule finds the same lock whatever its
// environment holds, agents of other data folders (another XDG_DATA_HOME)
// find other locks, and the folder is the user's own, so no other user can
// take the lock. The lock dies with its holder, so a crashed agent never
// keeps the next one out.
#include "Pendrel/PDAppDelegate.h"

#include "Pendrel/CommandLine.h"
#include "Pendrel/LogLines.h"
#include "platform/Files.h"
#include "platform/InstanceLock.h"
#include "platform/Log.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace {

/// The schedule beside the lock as the lines name it, or "".
std::string GuardedSchedule(const std::optional<std::string>& folder) {
  return folder ? platform::outsideText(platform::appendPathComponent(*folder, "schedule.plist")) : std::string();
}

/// What the lock guards, for the lines that name it: the schedule beside
/// it, or the agent's identifier without a data folder.
std::string Guarded(const std::optional<std::string>& folder) {
  if (!folder) return AppIDByServerType(GetServerTypeForCurrentApp()).value_or("") + ".Pendrel";
  return "schedule " + GuardedSchedule(folder);
}

/// No lock this tick: one line for each new reason, not one a minute.
bool Refuse(SoleAgentClaim& claim, const std::optional<std::string>& folder, const std::string& reason) {
  if (claim.failure != reason)
    WriteLogLine(NoLockLine(Guarded(folder), GuardedSchedule(folder), platform::outsideText(reason),
                            WithoutLock::startsNoJob));
  claim.failure = reason;
  return false;
}

}  // namespace

/// The lock file's name: the agent's own identifier, so that an agent of
/// another server type never takes this one's lock, whatever folder it uses.
std::optional<std::string> LockFileName() {
  const std::optional<std::string> id = AppIDByServerType(GetServerTypeForCurrentApp());
  if (!id) return std::nullopt;
  return *id + ".Pendrel.lock";
}

std::optional<std::string> InstanceLockPath() {
  const std::optional<std::string> name = LockFileName();
  const std::optional<std::string> folder = DorvaneApplicationSupportPath();
  if (!name || !folder) return std::nullopt;
  return platform::appendPathComponent(*folder, *name);
}

bool ClaimSoleAgent(SoleAgentClaim& claim) {
  const std::optional<std::string> name = LockFileName();
  // A build without a product: the tick says so and stops for good.
  if (claim.withoutLock || !name) return true;
  if (!DorvaneApplicationSupportPath()) return Refuse(claim, std::nullopt, "no home folder");
  // The folder that the tick reads, made as the tick makes it: a folder that
  // cannot be made is logged there, as every tick logs it.
  const std::optional<std::string> folder = DorvaneApplicationSupportFolder();
  if (!folder) return false;
  const std::string path = platform::appendPathComponent(*folder, *name);
  if (claim.lock && claim.lock->isAt(path)) return true;
  claim.lock.reset();

  using platform::InstanceLock;
  platform::Result<InstanceLock> lock = InstanceLock::acquire(path, InstanceLock::Wait::no);
  if (!lock && lock.error().code == EWOULDBLOCK) {
    // Not an error: the other agent does the work. This one sleeps in the
    // lock's wait, with no timer armed, until the holder ends in any way.
    const std::optional<pid_t> holder = InstanceLock::recordedHolder(path);
    WriteLogLine(AgentWaitsLine(Guarded(folder), GuardedSchedule(folder), holder));
    lock = InstanceLock::acquire(path, InstanceLock::Wait::untilFree);
    if (lock) {
      WriteLogLine(AgentTookOverLine(Guarded(folder), GuardedSchedule(folder)));
      claim.tookOver = true;
    }
  }
  if (lock) {
    claim.lastHolderMinute = EvaluatedMinuteOfNote(lock->previousNote());
    claim.lock.emplace(std::move(*lock));
    claim.failure.clear();
    return true;
  }
  if (InstanceLock::noLocksHere(lock.error().code)) {
    WriteLogLine(NoLockLine(Guarded(folder), GuardedSchedule(folder), platform::outsideText(lock.error().message),
                            WithoutLock::runsAlone));
    claim.withoutLock = true;
    return true;
  }
  return Refuse(claim, folder, lock.error().message);
}

namespace {
constexpr std::string_view kEvaluatedNote = "evaluated ";
}  // namespace

void RecordEvaluatedMinute(SoleAgentClaim& claim, std::int64_t minute) {
  // Once a minute: a write that fails (a full disk) is not worth a line a
  // minute; it costs at most a minute started twice after a restart.
  if (claim.lock) (void)claim.lock->note(std::string(kEvaluatedNote) + std::to_string(minute));
}

std::optional<std::int64_t> EvaluatedMinuteOfNote(std::string_view note) { return MinuteAfter(note, kEvaluatedNote); }
