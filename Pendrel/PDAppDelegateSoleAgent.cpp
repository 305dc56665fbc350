// One agent per schedule. Two agents that read one schedule would each start
// every due job, so only the one that holds the lock beside the schedule
// ticks; another one, started by a desktop's autostart beside the systemd
// unit, by hand, by cron or through su, tries again at each of its ticks and
// takes over once the first has ended, from the record of the last evaluated
// minute that lies beside the lock. The lock lies in the product data folder, not in a runtime folder:
// every agent that reads a schedule finds the same lock whatever its
// environment holds, agents of other data folders (another XDG_DATA_HOME)
// find other locks, and the folder is the user's own, so no other user can
// take the lock. The lock dies with its holder, so a crashed agent never
// keeps the next one out.
#include "Pendrel/PDAppDelegate.h"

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
  return folder ? platform::outsideText(SchedulePathIn(*folder)) : std::string();
}

/// What the lock guards, for the lines that name it: the schedule beside
/// it, or the agent's identifier without a data folder.
std::string Guarded(const std::optional<std::string>& folder) {
  if (!folder) return AppIDByServerType(GetServerTypeForCurrentApp()).value_or("") + ".Pendrel";
  return "schedule " + GuardedSchedule(folder);
}

/// No lock this tick: one line for each new reason, not one a minute.
bool Refuse(SoleAgentClaim& claim, const std::optional<std::string>& folder, const std::string& reason) {
  if (claim.failure.sayNew(reason))
    WriteLogLine(NoLockLine(Guarded(folder), GuardedSchedule(folder), platform::outsideText(reason),
                            WithoutLock::startsNoJob));
  return false;
}

/// The claim of a lock just taken: the record is read again.
constexpr ScheduleClaim kTaken{.sole = true, .taken = true};

}  // namespace

ScheduleClaim ClaimSoleAgent(SoleAgentClaim& claim) {
  const std::optional<std::string> name = AgentFileName("lock");
  // A build without a product: the tick says so and stops for good.
  if (!name) return {};
  if (claim.withoutLock) return {};
  if (!DorvaneApplicationSupportPath()) return {.sole = Refuse(claim, std::nullopt, "no home folder"), .taken = false};
  // The folder that the tick reads, made as the tick makes it: a folder that
  // cannot be made is logged there, as every tick logs it.
  const std::optional<std::string> folder = DorvaneApplicationSupportFolder();
  if (!folder) return {.sole = false, .taken = false};
  const std::string path = platform::appendPathComponent(*folder, *name);
  if (claim.lock && claim.lock->isAt(path)) return {};
  claim.lock.reset();

  using platform::InstanceLock;
  platform::Result<InstanceLock> lock = InstanceLock::acquire(path);
  if (!lock && lock.error().code == EWOULDBLOCK) {
    // Not an error: the other agent does the work, and this one tries again
    // at its next tick. Said once for each holder.
    const std::optional<pid_t> holder = InstanceLock::recordedHolder(path);
    if (claim.waitingFor != holder.value_or(0))
      WriteLogLine(AgentWaitsLine(Guarded(folder), GuardedSchedule(folder), holder));
    claim.waitingFor = holder.value_or(0);
    claim.failure.forget();
    return {.sole = false, .taken = false};
  }
  if (lock) {
    if (claim.waitingFor) WriteLogLine(AgentTookOverLine(Guarded(folder), GuardedSchedule(folder)));
    claim.waitingFor.reset();
    claim.lock.emplace(std::move(*lock));
    claim.failure.forget();
    return kTaken;
  }
  if (InstanceLock::noLocksHere(lock.error().code)) {
    WriteLogLine(NoLockLine(Guarded(folder), GuardedSchedule(folder), platform::outsideText(lock.error().message),
                            WithoutLock::runsAlone));
    claim.withoutLock = true;
    return kTaken;
  }
  return {.sole = Refuse(claim, folder, lock.error().message), .taken = false};
}
