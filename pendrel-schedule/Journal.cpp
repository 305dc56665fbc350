#include "pendrel-schedule/Journal.h"

#include "platform/Log.h"

#include <algorithm>
#include <charconv>
#include <cstring>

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

/// The start line's time, or nullopt when it is not a start line at all or
/// has no usable time.
std::optional<platform::Instant> startTime(sd_journal* journal) {
  if (!StartedJobName(EntryField(journal, "MESSAGE"))) return std::nullopt;
  return EntryInstant(journal);
}

std::uint64_t microsecondsOf(platform::Instant instant) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
  return usec < 0 ? 0 : static_cast<std::uint64_t>(usec);
}

/// The current entry as one of the agent's lines, when it is one.
std::optional<AgentLine> agentLine(sd_journal* journal) {
  const std::optional<platform::Instant> at = EntryInstant(journal);
  if (!at) return std::nullopt;
  return AgentLineOf(*at, {.message = EntryField(journal, "MESSAGE"),
                           .job = EntryField(journal, "PENDREL_JOB"),
                           .pid = EntryField(journal, "PENDREL_PID"),
                           .schedule = EntryField(journal, "PENDREL_SCHEDULE"),
                           .missed = EntryField(journal, "PENDREL_MISSED"),
                           .missedFirst = EntryField(journal, "PENDREL_MISSED_FIRST"),
                           .missedLast = EntryField(journal, "PENDREL_MISSED_LAST"),
                           .reason = EntryField(journal, "PENDREL_REASON")});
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
/// the agent's lines before `from` that tells, within a bound.
std::optional<AgentLine> unreadableBefore(sd_journal* journal, platform::Instant from) {
  constexpr int kLookBack = 10000;
  if (sd_journal_seek_realtime_usec(journal, microsecondsOf(from)) < 0) return std::nullopt;
  for (int i = 0; i < kLookBack && sd_journal_previous(journal) > 0; ++i) {
    const std::optional<AgentLine> line = agentLine(journal);
    if (!line || line->at >= from) continue;
    if (line->kind == AgentLine::Kind::scheduleUnreadable) return line;
    return std::nullopt;  // a good read or a new agent came after any older error
  }
  return std::nullopt;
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

bool MatchAgentLines(sd_journal* journal, std::string_view also) {
  sd_journal_flush_matches(journal);
  const std::string uid = "_UID=" + std::to_string(::getuid());
  const std::string identifier = "SYSLOG_IDENTIFIER=" + std::string(kAgentProgram);
  const std::string command = "_COMM=" + std::string(kAgentProgram);
  const auto add = [&](std::string_view match) {
    return sd_journal_add_match(journal, match.data(), match.size()) >= 0;
  };
  // (uid and identifier and also) or (uid and command and also).
  return add(uid) && add(identifier) && (also.empty() || add(also)) && sd_journal_add_disjunction(journal) >= 0 &&
         add(uid) && add(command) && (also.empty() || add(also));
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

std::optional<std::string_view> StartedJobName(std::string_view message) {
  constexpr std::string_view kStart = "started job ", kPid = " (pid ";
  if (!message.starts_with(kStart) || !message.ends_with(")")) return std::nullopt;
  // The name may hold " (pid " itself; what follows the last one is digits.
  const std::size_t pid = message.rfind(kPid);
  if (pid == std::string_view::npos || pid < kStart.size()) return std::nullopt;
  const std::string_view digits = message.substr(pid + kPid.size(), message.size() - 1 - pid - kPid.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return message.substr(kStart.size(), pid - kStart.size());
}

std::optional<std::map<std::string, platform::Instant>> LastStarts(const std::vector<std::string>& names,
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

  // The journal's own protocol names the job in a field of its own, which
  // the journal indexes: one search per job. The agent writes the name as it
  // writes every outside text.
  std::map<std::string, std::string> byLoggedName;
  for (const std::string& name : names) {
    const std::string logged = platform::outsideText(name);
    byLoggedName.emplace(logged, name);
    if (!MatchAgentLines(journal.get(), "PENDREL_JOB=" + logged) || sd_journal_seek_tail(journal.get()) < 0) continue;
    // Newest first; lines other than start lines may carry the field too.
    while (sd_journal_previous(journal.get()) > 0)
      if (const std::optional<platform::Instant> at = startTime(journal.get()); at && keep(name, *at)) break;
  }

  // Through syslog only the message tells the job: one pass over the agent's
  // syslog lines, newest first, until each job has had its newest one.
  if (byLoggedName.empty() || !MatchAgentLines(journal.get(), "_TRANSPORT=syslog") ||
      sd_journal_seek_tail(journal.get()) < 0)
    return last;
  while (!byLoggedName.empty() && sd_journal_previous(journal.get()) > 0) {
    const std::optional<std::string_view> logged = StartedJobName(EntryField(journal.get(), "MESSAGE"));
    const auto found = logged ? byLoggedName.find(std::string(*logged)) : byLoggedName.end();
    if (found == byLoggedName.end()) continue;
    if (const std::optional<platform::Instant> at = EntryInstant(journal.get()); at && keep(found->second, *at))
      byLoggedName.erase(found);
  }
  return last;
}

std::optional<AgentJournal> ReadAgentJournal(platform::Instant from, platform::Instant until,
                                             const std::optional<std::string>& directory) {
  const JournalHandle journal = OpenJournal(directory);
  if (!journal) return std::nullopt;
  AgentJournal read;
  read.begins = journalBegins(journal.get());
  if (!MatchAgentLines(journal.get())) return read;
  if (std::optional<AgentLine> before = unreadableBefore(journal.get(), from)) read.lines.push_back(std::move(*before));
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
  return read;
}

}  // namespace inspector
