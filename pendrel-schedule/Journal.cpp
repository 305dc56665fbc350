#include "pendrel-schedule/Journal.h"

#include "platform/Log.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>

#include <systemd/sd-journal.h>
#include <unistd.h>

namespace inspector {

namespace {

/// A time in microseconds since 1970 as an Instant; nullopt past what one
/// holds (about the year 2262), where the conversion would overflow.
std::optional<platform::Instant> instantOfMicroseconds(std::uint64_t usec) {
  constexpr auto kLatest = std::chrono::duration_cast<std::chrono::microseconds>(platform::Instant::duration::max());
  if (usec > static_cast<std::uint64_t>(kLatest.count())) return std::nullopt;
  return platform::Instant(std::chrono::duration_cast<platform::Instant::duration>(
      std::chrono::microseconds(static_cast<std::int64_t>(usec))));
}

/// The current entry's texts as the log lines' reader takes them.
LoggedEntry loggedEntry(sd_journal* journal) {
  LoggedEntry entry{.message = EntryField(journal, "MESSAGE")};
  for (const LogLineFieldRow& row : kLogLineFields) entry[row.field] = EntryField(journal, row.name);
  return entry;
}

/// The process that wrote the current entry, as journald itself records it.
std::int64_t writerPid(sd_journal* journal) {
  const std::string_view text = EntryField(journal, "_PID");
  std::int64_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return error == std::errc() && end == text.data() + text.size() ? pid : 0;
}

std::uint64_t microsecondsOf(platform::Instant instant) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
  return usec < 0 ? 0 : static_cast<std::uint64_t>(usec);
}

/// The current entry as one of the agent's lines, when it is one.
std::optional<AgentLine> agentLine(sd_journal* journal) {
  const std::optional<platform::Instant> at = EntryInstant(journal);
  if (!at) return std::nullopt;
  std::optional<AgentLine> line = AgentLineOf(*at, loggedEntry(journal), writerPid(journal));
  if (line) line->boot = EntryField(journal, "_BOOT_ID");
  return line;
}

/// When the oldest entry of any program was written.
std::optional<platform::Instant> journalBegins(sd_journal* journal) {
  sd_journal_flush_matches(journal);
  std::uint64_t usec = 0;
  if (sd_journal_seek_head(journal) < 0 || sd_journal_next(journal) <= 0 ||
      sd_journal_get_realtime_usec(journal, &usec) < 0)
    return std::nullopt;
  return instantOfMicroseconds(usec);
}

/// An unreadable schedule is logged once per version of the file, so the
/// line that explains a quiet window may lie well before it: the newest of
/// the agent's lines for `schedule` before `from` that tells, within a bound.
std::optional<AgentLine> unreadableBefore(sd_journal* journal, platform::Instant from, std::string_view schedule) {
  constexpr int kLookBack = 10000;
  if (sd_journal_seek_realtime_usec(journal, microsecondsOf(from)) < 0) return std::nullopt;
  for (int i = 0; i < kLookBack && sd_journal_previous(journal) > 0; ++i) {
    const std::optional<AgentLine> line = agentLine(journal);
    // Lines of other schedules tell nothing of this one.
    if (!line || line->at >= from || (!line->schedule.empty() && line->schedule != schedule)) continue;
    if (line->kind == LogLineKind::scheduleUnreadable) return line;
    return std::nullopt;  // a good read or a new agent came after any older error
  }
  return std::nullopt;
}

/// This boot's id as the journal writes it (_BOOT_ID); "" when unknown.
std::string currentBoot() {
  sd_id128_t boot{};
  if (sd_id128_get_boot(&boot) < 0) return {};
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(boot, text);
}

/// The agent processes of the start lines that run no more: of an earlier
/// boot, or no process of the agent's name at their pid now.
std::set<std::int64_t> endedAgents(const std::vector<AgentLine>& lines) {
  const std::string boot = currentBoot();
  std::set<std::int64_t> ended, seen;
  for (const AgentLine& line : lines) {
    if (line.kind != LogLineKind::jobStarted || line.agentPid == 0 || !seen.insert(line.agentPid).second) continue;
    std::string comm;
    if (!line.boot.empty() && !boot.empty() && line.boot != boot) {
      ended.insert(line.agentPid);
      continue;
    }
    std::ifstream(("/proc/" + std::to_string(line.agentPid) + "/comm").c_str()) >> comm;
    if (comm != kAgentProgram) ended.insert(line.agentPid);
  }
  return ended;
}

/// The schedules of the agent processes whose lines name none (syslog) and
/// whose start lies before the lines read.
void tieAgentsBefore(sd_journal* journal, AgentJournal& read, platform::Instant from) {
  std::set<std::int64_t> seen;
  for (const AgentLine& line : read.lines) {
    const bool agentLine = IsAgentLine(line.kind);
    if (line.agentPid == 0 || seen.contains(line.agentPid)) continue;
    seen.insert(line.agentPid);
    if (agentLine || !line.schedule.empty()) continue;
    if (std::optional<std::string> schedule = AgentScheduleBefore(journal, line.agentPid, from))
      read.agentSchedules[line.agentPid] = std::move(*schedule);
  }
}

}  // namespace

void JournalCloser::operator()(sd_journal* journal) const { sd_journal_close(journal); }

JournalHandle OpenJournal(const std::optional<std::string>& directory) {
  sd_journal* opened = nullptr;
  const int status = directory ? sd_journal_open_directory(&opened, directory->c_str(), 0)
                               : sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY);
  if (status < 0 || opened == nullptr) return nullptr;
  JournalHandle journal(opened);
  // Only what the entries need to be told apart: no big values are mapped.
  sd_journal_set_data_threshold(journal.get(), 4096);
  return journal;
}

bool MatchAgentLines(sd_journal* journal, const std::vector<std::string>& also) {
  sd_journal_flush_matches(journal);
  const std::string uid = "_UID=" + std::to_string(::getuid());
  const std::string identifier = "SYSLOG_IDENTIFIER=" + std::string(kAgentProgram);
  const std::string command = "_COMM=" + std::string(kAgentProgram);
  const auto add = [&](std::string_view match) {
    return sd_journal_add_match(journal, match.data(), match.size()) >= 0;
  };
  const auto addAlso = [&] { return std::all_of(also.begin(), also.end(), add); };
  // (uid and identifier and also) or (uid and command and also).
  return add(uid) && add(identifier) && addAlso() && sd_journal_add_disjunction(journal) >= 0 && add(uid) &&
         add(command) && addAlso();
}

std::string_view EntryField(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return {};
  const std::string_view entry(static_cast<const char*>(data), length);
  const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
  return entry.size() >= prefix ? entry.substr(prefix) : std::string_view{};
}

std::optional<platform::Instant> EntryInstant(sd_journal* journal) {
  const std::string_view source = EntryField(journal, "_SOURCE_REALTIME_TIMESTAMP");
  std::uint64_t usec = 0;
  const auto [end, error] = std::from_chars(source.data(), source.data() + source.size(), usec);
  if (error == std::errc() && end == source.data() + source.size()) return instantOfMicroseconds(usec);
  // A number past 64 bits is no time either; a sender's time that is no
  // number at all leaves the journal's own.
  if (error == std::errc::result_out_of_range || sd_journal_get_realtime_usec(journal, &usec) < 0) return std::nullopt;
  return instantOfMicroseconds(usec);
}

std::optional<std::string> AgentScheduleBefore(sd_journal* journal, std::int64_t pid, platform::Instant before) {
  constexpr int kLookBack = 1000;
  if (!MatchAgentLines(journal, {"_PID=" + std::to_string(pid)}) ||
      sd_journal_seek_realtime_usec(journal, microsecondsOf(before)) < 0)
    return std::nullopt;
  for (int i = 0; i < kLookBack && sd_journal_previous(journal) > 0; ++i) {
    const std::optional<ReadLine> line = ReadLogLine(loggedEntry(journal));
    if (line && IsAgentLine(line->kind)) return line->schedule;
  }
  return std::nullopt;
}

std::optional<std::map<std::string, platform::Instant>> LastStarts(const std::vector<std::string>& names,
                                                                   std::string_view schedule,
                                                                   const std::optional<std::string>& directory,
                                                                   platform::Instant asOf) {
  const JournalHandle journal = OpenJournal(directory);
  if (!journal) return std::nullopt;
  std::map<std::string, platform::Instant> last;
  const auto keep = [&](const std::string& name, platform::Instant at) {
    if (at > asOf) return false;
    if (const auto found = last.find(name); found == last.end() || found->second < at) last[name] = at;
    return true;
  };
  const auto startOf = [&](sd_journal* entry) -> std::optional<ReadLine> {
    std::optional<ReadLine> line = ReadLogLine(loggedEntry(entry));
    if (!line || line->kind != LogLineKind::jobStarted) return std::nullopt;
    return line;
  };

  // The journal's own protocol names the job and the schedule in fields of
  // their own, which the journal indexes: one search per job. The agent
  // writes the name as it writes every outside text.
  const std::string scheduleMatch = std::string(LogLineFieldName(LogLineField::schedule)) + "=" + std::string(schedule);
  std::map<std::string, std::string> byLoggedName;
  for (const std::string& name : names) {
    const std::string logged = platform::outsideText(name);
    byLoggedName.emplace(logged, name);
    if (!MatchAgentLines(journal.get(),
                         {std::string(LogLineFieldName(LogLineField::job)) + "=" + logged, scheduleMatch}) ||
        sd_journal_seek_tail(journal.get()) < 0)
      continue;
    // Newest first; lines other than start lines carry the field too.
    while (sd_journal_previous(journal.get()) > 0) {
      if (!startOf(journal.get())) continue;
      if (const std::optional<platform::Instant> at = EntryInstant(journal.get()); at && keep(name, *at)) break;
    }
  }

  // Through syslog only the message tells the job, and the agent process
  // that wrote it the schedule: one pass over the agent's syslog lines,
  // newest first, until each job has had its newest one.
  if (byLoggedName.empty() || !MatchAgentLines(journal.get(), {"_TRANSPORT=syslog"}) ||
      sd_journal_seek_tail(journal.get()) < 0)
    return last;
  const JournalHandle lookup = OpenJournal(directory);
  std::map<std::int64_t, std::optional<std::string>> agents;
  while (!byLoggedName.empty() && sd_journal_previous(journal.get()) > 0) {
    const std::optional<ReadLine> line = startOf(journal.get());
    const auto found = line ? byLoggedName.find(line->job) : byLoggedName.end();
    const std::optional<platform::Instant> at = EntryInstant(journal.get());
    if (found == byLoggedName.end() || !at || *at > asOf) continue;
    const std::int64_t pid = writerPid(journal.get());
    if (!agents.contains(pid)) agents[pid] = lookup ? AgentScheduleBefore(lookup.get(), pid, *at) : std::nullopt;
    if (agents[pid] != schedule) continue;
    if (keep(found->second, *at)) byLoggedName.erase(found);
  }
  return last;
}

std::optional<AgentJournal> ReadAgentJournal(platform::Instant from, platform::Instant until,
                                             const std::optional<std::string>& directory, std::string_view schedule) {
  const JournalHandle journal = OpenJournal(directory);
  if (!journal) return std::nullopt;
  AgentJournal read;
  read.begins = journalBegins(journal.get());
  if (!MatchAgentLines(journal.get())) return read;
  if (std::optional<AgentLine> before = unreadableBefore(journal.get(), from, schedule))
    read.lines.push_back(std::move(*before));
  if (sd_journal_seek_realtime_usec(journal.get(), microsecondsOf(from)) < 0) return read;
  while (sd_journal_next(journal.get()) > 0) {
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(journal.get(), &usec) >= 0 && usec >= microsecondsOf(until)) break;
    std::optional<AgentLine> line = agentLine(journal.get());
    if (line && line->at >= from && line->at < until) read.lines.push_back(std::move(*line));
  }
  // Entries follow the journal's clock; the lines go by the agent's own.
  std::stable_sort(read.lines.begin(), read.lines.end(),
                   [](const AgentLine& a, const AgentLine& b) { return a.at < b.at; });
  tieAgentsBefore(journal.get(), read, from);
  // Whether the agents still run is known for now alone.
  if (until >= platform::now() - std::chrono::minutes(2)) read.endedAgents = endedAgents(read.lines);
  return read;
}

}  // namespace inspector
