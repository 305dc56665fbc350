// The agent's lines in the journal. Only lines that this user's agent wrote
// count: journald itself records the sender's uid (_UID) and command name
// (_COMM), and the agent names itself "Pendrel" (SYSLOG_IDENTIFIER) on every
// route, the journal's own protocol and syslog alike; a line that another
// user's program, or a `logger` of another uid, writes never passes for one.
#pragma once

#include "pendrel-schedule/AgentLines.h"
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
/// or _COMM kAgentProgram; each of `also` ("FIELD=value") narrows further.
/// False when sd-journal refuses a match.
bool MatchAgentLines(sd_journal* journal, const std::vector<std::string>& also = {});

/// CurrentEntry - The current entry's message and the log lines' fields,
/// as the log lines' reader takes them (views into the journal's data).
LoggedEntry CurrentEntry(sd_journal* journal);

/// EntryField - A field's value in the current entry, or "".
std::string_view EntryField(sd_journal* journal, const char* name);

/// EntryInstant - When the current entry was written: the sender's own time
/// when it gave one, else the journal's; nullopt when neither is a time that
/// an Instant can hold.
std::optional<platform::Instant> EntryInstant(sd_journal* journal);

/// LastStarts - The latest start line at or before `asOf` of each named job,
/// by name (jobs without one are left out), among the agent's lines for
/// `schedule` (as logged): through the journal's own protocol, those whose
/// PENDREL_SCHEDULE names it; through syslog (the message alone), those of
/// an agent process whose start named it. nullopt when no journal can be
/// opened.
std::optional<std::map<std::string, platform::Instant>> LastStarts(const std::vector<std::string>& names,
                                                                   std::string_view schedule,
                                                                   const std::optional<std::string>& directory,
                                                                   platform::Instant asOf);

/// AgentScheduleBefore - The schedule that the latest start line (or wait,
/// or take-over) of agent process `pid` before `before` names ("" for none),
/// looking back a bounded way; nullopt when none is found.
std::optional<std::string> AgentScheduleBefore(sd_journal* journal, std::int64_t pid, platform::Instant before);

/// ReadAgentJournal - This user's agent's lines written in [from, until)
/// that account for due minutes (AgentLineOf), oldest first, with the last
/// "error reading schedule" line of `schedule` (as logged) before `from`
/// when no good read followed it, the schedules of the agent processes
/// that wrote lines naming none and began before `from`, the agent
/// processes that no longer run (when `until` is about now), and when the
/// journal's oldest entry (of any program) was written. nullopt when no
/// journal can be opened.
std::optional<AgentJournal> ReadAgentJournal(platform::Instant from, platform::Instant until,
                                             const std::optional<std::string>& directory, std::string_view schedule);

}  // namespace inspector
