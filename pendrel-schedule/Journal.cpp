#include "pendrel-schedule/Journal.h"

#include "platform/Log.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include <systemd/sd-journal.h>

namespace inspector {

namespace {

struct JournalCloser {
  void operator()(sd_journal* journal) const { sd_journal_close(journal); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

/// A field's value in the current entry, or "".
std::string_view field(sd_journal* journal, const char* name) {
  const void* data = nullptr;
  std::size_t length = 0;
  if (sd_journal_get_data(journal, name, &data, &length) < 0) return {};
  const std::string_view entry(static_cast<const char*>(data), length);
  const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
  return entry.size() >= prefix ? entry.substr(prefix) : std::string_view{};
}

/// When the current entry was written: the sender's own time when it gave
/// one, else the journal's.
std::optional<platform::Instant> entryTime(sd_journal* journal) {
  const std::string_view source = field(journal, "_SOURCE_REALTIME_TIMESTAMP");
  std::uint64_t usec = 0;
  bool valid = !source.empty();
  for (char c : source) {
    if (c < '0' || c > '9') valid = false;
    usec = usec * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid && sd_journal_get_realtime_usec(journal, &usec) < 0) return std::nullopt;
  return platform::Instant(std::chrono::duration_cast<platform::Instant::duration>(std::chrono::microseconds(usec)));
}

/// The local journals this user may read, or the files in `directory`.
std::optional<Journal> openJournal(const std::optional<std::string>& directory) {
  sd_journal* opened = nullptr;
  const int status = directory ? sd_journal_open_directory(&opened, directory->c_str(), 0)
                               : sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY);
  if (status < 0 || opened == nullptr) return std::nullopt;
  Journal journal(opened);
  // Only what the entries need to be told apart: no big values are mapped.
  sd_journal_set_data_threshold(journal.get(), 4096);
  return journal;
}

std::uint64_t usecOf(platform::Instant instant) {
  const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
  return usec < 0 ? 0 : static_cast<std::uint64_t>(usec);
}

/// The current entry as one of the agent's lines, when it is one.
std::optional<AgentLine> agentLine(sd_journal* journal) {
  const std::optional<platform::Instant> at = entryTime(journal);
  if (!at) return std::nullopt;
  return AgentLineOf(*at, {.message = field(journal, "MESSAGE"),
                           .job = field(journal, "PENDREL_JOB"),
                           .pid = field(journal, "PENDREL_PID"),
                           .schedule = field(journal, "PENDREL_SCHEDULE"),
                           .missed = field(journal, "PENDREL_MISSED"),
                           .missedFirst = field(journal, "PENDREL_MISSED_FIRST"),
                           .missedLast = field(journal, "PENDREL_MISSED_LAST"),
                           .reason = field(journal, "PENDREL_REASON")});
}

/// When the oldest entry of any program was written.
std::optional<platform::Instant> journalBegins(sd_journal* journal) {
  sd_journal_flush_matches(journal);
  std::uint64_t usec = 0;
  if (sd_journal_seek_head(journal) < 0 || sd_journal_next(journal) <= 0 ||
      sd_journal_get_realtime_usec(journal, &usec) < 0)
    return std::nullopt;
  return platform::Instant(std::chrono::duration_cast<platform::Instant::duration>(std::chrono::microseconds(usec)));
}

/// An unreadable schedule is logged once per version of the file, so the
/// line that explains a quiet window may lie well before it: the newest
/// line before `from` that tells, within a bound.
std::optional<AgentLine> unreadableBefore(sd_journal* journal, platform::Instant from) {
  constexpr int kLookBack = 10000;
  if (sd_journal_seek_realtime_usec(journal, usecOf(from)) < 0) return std::nullopt;
  for (int i = 0; i < kLookBack && sd_journal_previous(journal) > 0; ++i) {
    const std::optional<AgentLine> line = agentLine(journal);
    if (!line || line->at >= from) continue;
    if (line->kind == AgentLine::Kind::scheduleUnreadable) return line;
    return std::nullopt;  // a good read or a new agent came after any older error
  }
  return std::nullopt;
}

}  // namespace

std::optional<AgentJournal> ReadAgentJournal(const std::string& schedulePath, const std::vector<std::string>& names,
                                             platform::Instant from, platform::Instant until,
                                             const std::optional<std::string>& directory) {
  std::optional<Journal> journal = openJournal(directory);
  if (!journal) return std::nullopt;
  AgentJournal read;
  read.begins = journalBegins(journal->get());
  sd_journal_flush_matches(journal->get());
  // The jobs' lines by their names, as LastStarts finds them, or the
  // schedule's own lines (an unreadable file, an agent's start). The agent
  // writes names and paths as it writes every outside text.
  std::vector<std::string> matches;
  for (const std::string& name : names) matches.push_back("PENDREL_JOB=" + platform::outsideText(name));
  if (!schedulePath.empty()) matches.push_back("PENDREL_SCHEDULE=" + platform::outsideText(schedulePath));
  for (const std::string& match : matches) {
    if (match.starts_with("PENDREL_SCHEDULE=") && !names.empty()) sd_journal_add_disjunction(journal->get());
    if (sd_journal_add_match(journal->get(), match.data(), match.size()) < 0) return std::nullopt;
  }
  if (matches.empty()) return read;

  if (std::optional<AgentLine> before = unreadableBefore(journal->get(), from))
    read.lines.push_back(std::move(*before));
  if (sd_journal_seek_realtime_usec(journal->get(), usecOf(from)) < 0) return read;
  while (sd_journal_next(journal->get()) > 0) {
    std::uint64_t usec = 0;
    if (sd_journal_get_realtime_usec(journal->get(), &usec) >= 0 && usec >= usecOf(until)) break;
    std::optional<AgentLine> line = agentLine(journal->get());
    if (line && line->at >= from && line->at < until) read.lines.push_back(std::move(*line));
  }
  // Entries follow the journal's clock; the lines go by the agent's own.
  std::stable_sort(read.lines.begin(), read.lines.end(),
                   [](const AgentLine& a, const AgentLine& b) { return a.at < b.at; });
  return read;
}

std::optional<std::map<std::string, platform::Instant>> LastStarts(const std::vector<std::string>& names,
                                                                   const std::optional<std::string>& directory) {
  std::optional<Journal> opened = openJournal(directory);
  if (!opened) return std::nullopt;
  const Journal journal = std::move(*opened);

  std::map<std::string, platform::Instant> last;
  for (const std::string& name : names) {
    // The agent writes the name as it writes every outside text.
    const std::string match = "PENDREL_JOB=" + platform::outsideText(name);
    sd_journal_flush_matches(journal.get());
    if (sd_journal_add_match(journal.get(), match.data(), match.size()) < 0) continue;
    if (sd_journal_seek_tail(journal.get()) < 0) continue;
    // Newest first; lines other than start lines may carry the field too.
    while (sd_journal_previous(journal.get()) > 0) {
      if (!field(journal.get(), "MESSAGE").starts_with("started job ")) continue;
      if (const std::optional<platform::Instant> at = entryTime(journal.get())) last[name] = *at;
      break;
    }
  }
  return last;
}

}  // namespace inspector
