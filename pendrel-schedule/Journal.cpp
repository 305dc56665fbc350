#include "pendrel-schedule/Journal.h"

#include "platform/Log.h"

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

}  // namespace inspector
