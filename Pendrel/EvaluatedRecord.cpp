#include "Pendrel/EvaluatedRecord.h"

#include "Pendrel/PDAppDelegate.h"
#include "platform/Files.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

namespace {

using std::chrono::nanoseconds;

// A record is one short line; anything much longer is not one.
constexpr std::size_t kMaxRecord = 512;

/// The words of `text` between single spaces.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

/// The integer of `word` in [least, most], after "key=" when a key is given.
template <typename T>
bool numberOf(std::string_view word, std::string_view key, T& value, long long least, long long most) {
  if (!key.empty()) {
    if (!word.starts_with(key) || word.size() <= key.size() || word[key.size()] != '=') return false;
    word.remove_prefix(key.size() + 1);
  }
  long long parsed = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), parsed);
  if (word.empty() || error != std::errc() || end != word.data() + word.size() || parsed < least || parsed > most)
    return false;
  value = static_cast<T>(parsed);
  return true;
}

/// The text of `word` after "key=".
bool textOf(std::string_view word, std::string_view key, std::string_view& value) {
  if (!word.starts_with(key) || word.size() <= key.size() || word[key.size()] != '=') return false;
  value = word.substr(key.size() + 1);
  return true;
}

bool isBootIdentity(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

/// "2026-12-17T20:39:01" into `local`.
bool parseLocal(std::string_view text, platform::LocalTimeFields& local) {
  if (text.size() != 19) return false;
  int fields[6];
  const std::size_t starts[6] = {0, 5, 8, 11, 14, 17}, lengths[6] = {4, 2, 2, 2, 2, 2};
  const char separators[5] = {'-', '-', 'T', ':', ':'};
  for (int i = 0; i < 6; ++i) {
    const char* begin = text.data() + starts[i];
    const auto [end, error] = std::from_chars(begin, begin + lengths[i], fields[i]);
    if (error != std::errc() || end != begin + lengths[i] || fields[i] < 0) return false;
    if (i < 5 && text[starts[i] + lengths[i]] != separators[i]) return false;
  }
  local.year = fields[0];
  local.month = fields[1];
  local.dayOfMonth = fields[2];
  local.hour = fields[3];
  local.minute = fields[4];
  local.second = fields[5];
  return local.year >= 1970 && local.month >= 1 && local.month <= 12 && local.dayOfMonth >= 1 &&
         local.dayOfMonth <= 31 && local.hour <= 23 && local.minute <= 59 && local.second <= 60;
}

}  // namespace

std::string RecordText(const EvaluatedRecord& record) {
  const platform::LocalTimeFields& l = record.clocks.local;
  char local[64];
  std::snprintf(local, sizeof local, "%04d-%02d-%02dT%02d:%02d:%02d", l.year, l.month, l.dayOfMonth, l.hour, l.minute,
                l.second);
  return "evaluated " + std::to_string(record.minute) + (record.startsDone ? " done" : " starting") +
         " agent=" + std::to_string(record.agent) + " boot=" + (record.boot.empty() ? "-" : record.boot) +
         " wall=" + std::to_string(nanoseconds(record.clocks.wall.time_since_epoch()).count()) +
         " monotonic=" + std::to_string(record.clocks.monotonic.count()) +
         " boottime=" + std::to_string(record.clocks.bootTime.count()) + " local=" + local +
         " weekday=" + std::to_string(l.weekday) + " offset=" + std::to_string(l.utcOffset) + "\n";
}

std::optional<EvaluatedRecord> ParseRecord(std::string_view text) {
  if (!text.ends_with('\n')) return std::nullopt;
  const std::vector<std::string_view> w = wordsOf(text.substr(0, text.size() - 1));
  if (w.size() != 11 || w[0] != "evaluated" || (w[2] != "done" && w[2] != "starting")) return std::nullopt;
  constexpr long long kMax = std::numeric_limits<long long>::max(), kMin = std::numeric_limits<long long>::min();
  EvaluatedRecord record;
  record.startsDone = w[2] == "done";
  platform::LocalTimeFields& l = record.clocks.local;
  std::string_view boot, local;
  long long wall = 0, monotonic = 0, bootTime = 0;
  if (!numberOf(w[1], "", record.minute, kMin / 60'000'000'000, kMax / 60'000'000'000) ||
      !numberOf(w[3], "agent", record.agent, 1, std::numeric_limits<pid_t>::max()) || !textOf(w[4], "boot", boot) ||
      !numberOf(w[5], "wall", wall, kMin, kMax) || !numberOf(w[6], "monotonic", monotonic, 0, kMax) ||
      !numberOf(w[7], "boottime", bootTime, 0, kMax) || !textOf(w[8], "local", local) || !parseLocal(local, l) ||
      !numberOf(w[9], "weekday", l.weekday, 1, 7) || !numberOf(w[10], "offset", l.utcOffset, -86400, 86400))
    return std::nullopt;
  if (boot != "-" && !isBootIdentity(boot)) return std::nullopt;
  record.boot = boot == "-" ? std::string() : std::string(boot);
  record.clocks.wall = platform::Instant(std::chrono::duration_cast<platform::Instant::duration>(nanoseconds(wall)));
  record.clocks.monotonic = nanoseconds(monotonic);
  record.clocks.bootTime = nanoseconds(bootTime);
  // The minute is the wall clock's: a record that disagrees with itself is
  // no record.
  if (std::chrono::floor<std::chrono::minutes>(record.clocks.wall.time_since_epoch()).count() != record.minute)
    return std::nullopt;
  return record;
}

std::optional<std::string> EvaluatedRecordPath() {
  const std::optional<std::string> id = AppIDByServerType(GetServerTypeForCurrentApp());
  const std::optional<std::string> folder = DorvaneApplicationSupportPath();
  if (!id || !folder) return std::nullopt;
  return platform::appendPathComponent(*folder, *id + ".Pendrel.evaluated");
}

RecordOnDisk ReadRecordFile(const std::string& path) {
  platform::Result<std::string> text = platform::readFile(path, kMaxRecord, platform::FileKind::Regular);
  if (!text) {
    if (text.error().code == ENOENT) return {};
    return {.state = RecordOnDisk::State::unreadable, .record = {}, .why = text.error().message};
  }
  std::optional<EvaluatedRecord> record = ParseRecord(*text);
  if (!record) return {.state = RecordOnDisk::State::unreadable, .record = {}, .why = "it holds no record"};
  return {.state = RecordOnDisk::State::read, .record = std::move(*record), .why = {}};
}

MinuteDecision DecideMinutes(const RecordOnDisk& disk, const TickClocks& current, pid_t agent, std::string_view boot,
                             const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf) {
  const std::int64_t minute = std::chrono::floor<std::chrono::minutes>(current.wall.time_since_epoch()).count();
  MinuteDecision decision;
  if (disk.state == RecordOnDisk::State::none) return decision;
  if (disk.state == RecordOnDisk::State::unreadable) {
    decision.evaluate = false;
    decision.missed.push_back(MinuteAlone(current.local, MissReason::unknown));
    return decision;
  }
  const EvaluatedRecord& last = disk.record;
  if (!last.startsDone && last.minute <= minute)
    decision.missed.push_back(MinuteAlone(last.clocks.local, MissReason::interrupted));
  if (last.minute == minute) {
    decision.evaluate = false;
    return decision;
  }
  UnevaluatedMinutes gap = MinutesBetweenTicks(last.clocks, current, localTimeOf);
  if (gap.hours.empty()) return decision;
  if (boot.empty() || last.boot != boot)
    gap.reason = MissReason::anotherBoot;
  else if (last.agent != agent && gap.reason == MissReason::late)
    gap.reason = MissReason::noAgent;
  decision.missed.push_back(std::move(gap));
  return decision;
}
