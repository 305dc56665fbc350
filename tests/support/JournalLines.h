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
  const int priority = line.priority == platform::LogPriority::error     ? 3
                       : line.priority == platform::LogPriority::warning ? 4
                                                                         : 6;
  std::vector<std::string> fields = {"MESSAGE=" + line.message, "PRIORITY=" + std::to_string(priority),
                                     "SYSLOG_IDENTIFIER=Pendrel"};
  for (const platform::LogField& field : line.fields) fields.push_back(field.name + "=" + field.value);
  std::vector<iovec> vectors;
  for (std::string& field : fields) vectors.push_back({field.data(), field.size()});
  return ::sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
}

}  // namespace testing_support
