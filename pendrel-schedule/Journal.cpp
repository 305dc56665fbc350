#include "pendrel-schedule/Journal.h"

#include "platform/Log.h"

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

}  // namespace

std::optional<std::map<std::string, platform::Instant>> LastStarts(const std::vector<std::string>& names,
                                                                   const std::optional<std::string>& directory) {
  sd_journal* opened = nullptr;
  const int status = directory ? sd_journal_open_directory(&opened, directory->c_str(), 0)
                               : sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY);
  if (status < 0 || opened == nullptr) return std::nullopt;
  const Journal journal(opened);
  // Only what the entries need to be told apart: no big values are mapped.
  sd_journal_set_data_threshold(journal.get(), 4096);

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
