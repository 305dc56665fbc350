// The agent's lines sent straight into the journal with the fields the agent
// gives them, as the agent's own process would (SYSLOG_IDENTIFIER Pendrel;
// journald adds this process's _UID and _PID): for tests that read the
// journal back while they write it.
#pragma once

#include "Pendrel/LogLines.h"

#include <string>
#include <vector>

#include <sys/uio.h>
#include <systemd/sd-journal.h>

namespace testing_support {

/// SendAgentLine - Sends `line` to the local journald; false when it refused.
inline bool SendAgentLine(const LogLine& line) {
  const platform::LogFields f = line.fields();
  const int priority = line.priority == platform::LogPriority::error     ? 3
                       : line.priority == platform::LogPriority::warning ? 4
                                                                         : 6;
  std::vector<std::string> fields = {"MESSAGE=" + line.message, "PRIORITY=" + std::to_string(priority),
                                     "SYSLOG_IDENTIFIER=Pendrel"};
  const auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) fields.push_back(std::string(name) + "=" + value);
  };
  namespace n = platform::logfield;
  add(n::kMessageId, std::string(f.messageId));
  add(n::kJob, std::string(f.job));
  add(n::kSchedule, std::string(f.schedule));
  if (f.pid) add(n::kPid, std::to_string(f.pid));
  if (f.missed) add(n::kMissed, std::to_string(f.missed));
  add(n::kMissedFirst, std::string(f.missedFirst));
  add(n::kMissedLast, std::string(f.missedLast));
  add(n::kReason, std::string(f.reason));
  if (f.exitStatus >= 0) add(n::kExitStatus, std::to_string(f.exitStatus));
  if (f.signal) add(n::kSignal, std::to_string(f.signal));
  if (f.durationUsec) add(n::kDurationUsec, std::to_string(f.durationUsec));
  if (f.runningPid) add(n::kRunningPid, std::to_string(f.runningPid));
  if (f.unloggedEnds) add(n::kUnloggedEnds, std::to_string(f.unloggedEnds));
  std::vector<iovec> vectors;
  for (std::string& field : fields) vectors.push_back({field.data(), field.size()});
  return ::sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
}

}  // namespace testing_support
