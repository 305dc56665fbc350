// The agent's lines in the journal. Only lines that this user's agent wrote
// count: journald itself records the sender's uid (_UID) and command name
// (_COMM), and the agent names itself "Pendrel" (SYSLOG_IDENTIFIER) on every
// route, the journal's own protocol and syslog alike; a line that another
// user's program, or a `logger` of another uid, writes never passes for one.
#pragma once

#include "pendrel-schedule/History.h"
#include "platform/Clock.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sd_journal;

namespace inspector {

/// The program name under which the agent logs.
inline constexpr std::string_view kAgentProgram = "Pendrel";

struct JournalCloser {
  void operator()(sd_journal* journal) const;
};
using JournalHandle = std::unique_ptr<sd_journal, JournalCloser>;

/// OpenJournal - The local journals this user may read, or the journal files
/// in `directory`; nullptr when none can be opened.
JournalHandle OpenJournal(const std::optional<std::string>& directory);

/// MatchAgentLines - Limits `journal` (its matches flushed first) to the
/// lines of this user's agent: _UID this process's uid, and SYSLOG_IDENTIFIER
/// or _COMM kAgentProgram; `also` ("FIELD=value"; empty for none) narrows
/// further. False when sd-journal refuses a match.
bool MatchAgentLines(sd_journal* journal, std::string_view also = {});

/// EntryField - A field's value in the current entry, or "".
std::string_view EntryField(sd_journal* journal, const char* name);

/// EntryInstant - When the current entry was written: the sender's own time
/// when it gave one, else the journal's; nullopt when neither is a time that
/// an Instant can hold.
std::optional<platform::Instant> EntryInstant(sd_journal* journal);

/// StartedJobName - The name field of a start line's message, as the agent
/// writes it (outsideText); nullopt for any other message.
///   "started job nightly (pid 42)" => "nightly";  "started job a (pid 1) (pid 2)" => "a (pid 1)"
std::optional<std::string_view> StartedJobName(std::string_view message);

/// LastStarts - The latest start line at or before `asOf` of each named job,
/// by name (jobs without one are left out), from the agent's lines: through
/// the journal's own protocol (PENDREL_JOB) or through syslog (the message
/// alone). nullopt when no journal can be opened.
std::optional<std::map<std::string, platform::Instant>> LastStarts(const std::vector<std::string>& names,
                                                                   const std::optional<std::string>& directory,
                                                                   platform::Instant asOf);

/// ReadAgentJournal - This user's agent's lines written in [from, until)
/// that account for due minutes (AgentLineOf), oldest first, with the last
/// "error reading schedule" line before `from` when no good read followed
/// it, and when the journal's oldest entry (of any program) was written.
/// nullopt when no journal can be opened.
std::optional<AgentJournal> ReadAgentJournal(platform::Instant from, platform::Instant until,
                                             const std::optional<std::string>& directory);

}  // namespace inspector
