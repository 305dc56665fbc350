/*
 * Turns the record of the last evaluated minute into checksummed text and back, decides from it
 * what a tick does, and keeps the stored block in step. Bytes from the store pass through
 * RecordOfBytes and ParseRecord into MinuteRecord's known_, from which DecideMinutes derives
 * whether to evaluate the minute and which spans to name missed. A tick calls decide, then begin
 * before any job starts, then settle; reread must come first, and again after a failed read. The
 * writers and parsers here mirror each other word for word, so a change to one side needs the same
 * change on the other.
 */
#include "Pendrel/EvaluatedRecord.h"

#include "Pendrel/Identity.h"
#include "platform/Log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

namespace {

using std::chrono::nanoseconds;

/// The words of `text` between single spaces.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  // Running while at equals the size gives an empty text one empty word, so w[0] exists for the
  // callers. A doubled or trailing space also yields an empty word: "a  b" gives "a", "", "b", and
  // the callers' word counts then refuse the line.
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
  // Parsed at full width and checked against the range before the cast, so a narrower T cannot
  // receive a wrapped value. The end check refuses trailing characters: "offset=3600x" fails, as
  // does "weekday=8" with a limit of 7. On failure value keeps what it had.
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
  // Each field is followed by its separator at start plus length: the month starts at 5, is 2
  // long, and needs '-' at 7. The seconds, the last field, have none; the length check has already
  // ruled out text after them.
  const std::size_t starts[6] = {0, 5, 8, 11, 14, 17}, lengths[6] = {4, 2, 2, 2, 2, 2};
  const char separators[5] = {'-', '-', 'T', ':', ':'};
  for (int i = 0; i < 6; ++i) {
    const char* begin = text.data() + starts[i];
    const auto [end, error] = std::from_chars(begin, begin + lengths[i], fields[i]);
    // from_chars accepts a minus sign, so "-1" would fill a two-character field; the sign check
    // refuses it. The end check refuses a field with fewer digits than its width.
    if (error != std::errc() || end != begin + lengths[i] || fields[i] < 0) return false;
    if (i < 5 && text[starts[i] + lengths[i]] != separators[i]) return false;
  }
  local.year = fields[0];
  local.month = fields[1];
  local.dayOfMonth = fields[2];
  local.hour = fields[3];
  local.minute = fields[4];
  local.second = fields[5];
  // A second of 60 is let through for a leap second.
  return local.year >= 1970 && local.month >= 1 && local.month <= 12 && local.dayOfMonth >= 1 &&
         local.dayOfMonth <= 31 && local.hour <= 23 && local.minute <= 59 && local.second <= 60;
}


/// "wall=<ns> monotonic=<ns> boottime=<ns> local=2026-12-17T20:39:01 weekday=5 offset=3600"
std::string clocksText(const TickClocks& clocks) {
  const platform::LocalTimeFields& l = clocks.local;
  char local[64];
  std::snprintf(local, sizeof local, "%04d-%02d-%02dT%02d:%02d:%02d", l.year, l.month, l.dayOfMonth, l.hour, l.minute,
                l.second);
  // Six words in the order parseClocks indexes them. No value may contain a space, since the line
  // is split on spaces.
  return "wall=" + std::to_string(nanoseconds(clocks.wall.time_since_epoch()).count()) +
         " monotonic=" + std::to_string(clocks.monotonic.count()) + " boottime=" + std::to_string(clocks.bootTime.count()) +
         " local=" + local + " weekday=" + std::to_string(l.weekday) + " offset=" + std::to_string(l.utcOffset);
}

// Must equal the number of words clocksText writes; parseHead and parseOwed derive their expected
// word counts from it.
constexpr std::size_t kClockWords = 6;

/// The clocks of clocksText's six words.
bool parseClocks(const std::string_view* w, TickClocks& clocks) {
  constexpr long long kMax = std::numeric_limits<long long>::max(), kMin = std::numeric_limits<long long>::min();
  platform::LocalTimeFields& l = clocks.local;
  std::string_view local;
  long long wall = 0, monotonic = 0, bootTime = 0;
  // A failure part way can leave clocks partly filled, so the callers discard the whole record or
  // span. w must point at six words, which they ensure by checking the count first.
  if (!numberOf(w[0], "wall", wall, kMin, kMax) || !numberOf(w[1], "monotonic", monotonic, 0, kMax) ||
      !numberOf(w[2], "boottime", bootTime, 0, kMax) || !textOf(w[3], "local", local) || !parseLocal(local, l) ||
      !numberOf(w[4], "weekday", l.weekday, 1, 7) || !numberOf(w[5], "offset", l.utcOffset, -86400, 86400))
    return false;
  clocks.wall = platform::Instant(std::chrono::duration_cast<platform::Instant::duration>(nanoseconds(wall)));
  clocks.monotonic = nanoseconds(monotonic);
  clocks.bootTime = nanoseconds(bootTime);
  return true;
}

/// The first line: "evaluated M done|starting agent=N boot=B <clocks>".
std::string headText(const EvaluatedRecord& record) {
  return "evaluated " + std::to_string(record.minute) + (record.startsDone ? " done" : " starting") +
         " agent=" + std::to_string(record.agent) + " boot=" + (record.clocks.boot.empty() ? "-" : record.clocks.boot) +
         " " + clocksText(record.clocks) + "\n";
}

std::optional<EvaluatedRecord> parseHead(std::string_view line) {
  const std::vector<std::string_view> w = wordsOf(line);
  // Five words come before the clocks: the tag, the minute, the state, the agent and the boot, so
  // a head line has exactly 11.
  if (w.size() != 5 + kClockWords || w[0] != "evaluated" || (w[2] != "done" && w[2] != "starting"))
    return std::nullopt;
  constexpr long long kMax = std::numeric_limits<long long>::max(), kMin = std::numeric_limits<long long>::min();
  EvaluatedRecord record;
  record.startsDone = w[2] == "done";
  std::string_view boot;
  // The minute stands without a key, hence the empty one. Its limits are those of a nanosecond
  // count divided by the 60,000,000,000 nanoseconds of a minute, about 153.7 million minutes
  // either way, so it stays within what the wall field can express.
  if (!numberOf(w[1], "", record.minute, kMin / 60'000'000'000, kMax / 60'000'000'000) ||
      !numberOf(w[3], "agent", record.agent, 1, std::numeric_limits<pid_t>::max()) || !textOf(w[4], "boot", boot) ||
      !parseClocks(&w[5], record.clocks))
    return std::nullopt;
  if (boot != "-" && !isBootIdentity(boot)) return std::nullopt;
  record.clocks.boot = boot == "-" ? std::string() : std::string(boot);
  // The minute is the wall clock's: a record that disagrees with itself is
  // no record.
  if (std::chrono::floor<std::chrono::minutes>(record.clocks.wall.time_since_epoch()).count() != record.minute)
    return std::nullopt;
  return record;
}

/// "owed REASON <clocks>[ <clocks>]"
std::string owedText(const OwedSpan& span) {
  return "owed " + std::string(MissReasonCode(span.reason)) + " " + clocksText(span.from) +
         (span.to ? " " + clocksText(*span.to) : std::string()) + "\n";
}

std::optional<OwedSpan> parseOwed(std::string_view line) {
  const std::vector<std::string_view> w = wordsOf(line);
  // Two words and one set of clocks make 8, a minute alone; two sets make 14, a gap. Any other
  // count is refused.
  if ((w.size() != 2 + kClockWords && w.size() != 2 + 2 * kClockWords) || w[0] != "owed") return std::nullopt;
  OwedSpan span;
  const auto row = std::find_if(std::begin(kMissReasons), std::end(kMissReasons),
                                [&](const MissReasonRow& r) { return r.code == w[1]; });
  if (row == std::end(kMissReasons) || !parseClocks(&w[2], span.from)) return std::nullopt;
  span.reason = row->reason;
  // emplace makes the second set of clocks present before it is filled. With 8 words it stays
  // absent, which MinutesOf takes as a minute alone.
  if (w.size() > 2 + kClockWords && !parseClocks(&w[2 + kClockWords], span.to.emplace())) return std::nullopt;
  return span;
}

/// FNV-1a, 64 bits, as 16 lowercase hex digits.
std::string checksumOf(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  // The cast keeps bytes above 127 from being sign-extended into the upper bits. The product is
  // meant to wrap at 64 bits, which unsigned arithmetic defines. Changing either step would make
  // records already on disk fail their checksum.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

constexpr std::string_view kCheck = "check ";

}  // namespace

std::string RecordText(const EvaluatedRecord& record) {
  std::string text = headText(record);
  for (const OwedSpan& span : record.owed) text += owedText(span);
  // The sum covers the lines before it, not the word "check" itself; ParseRecord cuts at the same
  // place.
  return text + std::string(kCheck) + checksumOf(text) + "\n";
}

std::optional<EvaluatedRecord> ParseRecord(std::string_view text) {
  // The first zero byte ends the text, and only zero bytes may follow it. Without any, end is npos
  // and the body is the whole text.
  const std::size_t end = text.find('\0');
  const std::string_view body = text.substr(0, end);
  if (end != std::string_view::npos && text.find_first_not_of('\0', end) != std::string_view::npos)
    return std::nullopt;
  if (!body.ends_with('\n')) return std::nullopt;
  // The agent before this form wrote the first line alone, renamed into place.
  const std::size_t check = body.rfind(kCheck);
  // The check line must begin a line. Without one, only the older form is left, and that has
  // neither zero padding nor a second line, so a padded block that lost its check line is not
  // mistaken for it.
  if (check == std::string_view::npos || (check != 0 && body[check - 1] != '\n')) {
    if (end != std::string_view::npos || body.find('\n') != body.size() - 1) return std::nullopt;
    return parseHead(body.substr(0, body.size() - 1));
  }
  const std::string_view lines = body.substr(0, check);
  // Comparing the whole remainder also refuses text after the checksum. From here on lines is not
  // empty and ends in a newline, so the searches for '\n' below always find one.
  if (body.substr(check) != std::string(kCheck) + checksumOf(lines) + "\n" || lines.empty()) return std::nullopt;
  std::size_t at = lines.find('\n');
  std::optional<EvaluatedRecord> record = parseHead(lines.substr(0, at));
  if (!record) return std::nullopt;
  for (++at; at < lines.size();) {
    const std::size_t next = lines.find('\n', at);
    std::optional<OwedSpan> span = parseOwed(lines.substr(at, next - at));
    if (!span) return std::nullopt;
    record->owed.push_back(std::move(*span));
    at = next + 1;
  }
  return record;
}

RecordOnDisk RecordOfBytes(std::string_view bytes) {
  // Empty bytes mean no record yet, and the minute is evaluated. A block of zero bytes alone is
  // not empty: it comes out unreadable, and the minute is skipped.
  if (bytes.empty()) return {};
  std::optional<EvaluatedRecord> record = ParseRecord(bytes);
  if (!record) return {.state = RecordOnDisk::State::unreadable, .record = {}, .why = "it holds no record"};
  return {.state = RecordOnDisk::State::read, .record = std::move(*record), .why = {}};
}

UnevaluatedMinutes MinutesOf(const OwedSpan& span,
                             const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf) {
  if (!span.to) return MinuteAlone(span.from.local, span.reason);
  UnevaluatedMinutes minutes = MinutesBetweenTicks(span.from, *span.to, localTimeOf);
  // The stored reason replaces the one computed from the clocks, since DecideMinutes may have
  // turned it into another boot or no agent.
  minutes.reason = span.reason;
  return minutes;
}

// The record file ------------------------------------------------------------

platform::Result<void> RecordFile::open() {
  // Dropped first, so that after a failed open no old file is held and the next write tries to
  // open again.
  file_.reset();
  const std::optional<std::string> path = EvaluatedRecordPath();
  if (!path) return platform::Error{"no home folder", ENOENT};
  platform::Result<platform::OwnFile> file = platform::OwnFile::open(*path, "a record");
  if (!file) return file.error();
  file_.emplace(std::move(*file));
  return {};
}

platform::Result<std::string> RecordFile::read() {
  if (platform::Result<void> opened = open(); !opened) return opened.error();
  // One byte more than a block: a longer file holds no record.
  return file_->read(kRecordBlockSize + 1);
}

platform::Result<void> RecordFile::write(std::string_view block) {
  if (!file_ || !file_->isAt())
    if (platform::Result<void> opened = open(); !opened) return opened.error();
  return file_->writeAtStart(block);
}

// Deciding -------------------------------------------------------------------

MinuteDecision DecideMinutes(const RecordOnDisk& disk, const TickClocks& current, pid_t agent,
                             const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf) {
  // floor rounds down before 1970 too, where a plain cast would round towards zero. parseHead and
  // minuteOf round the same way, so the minutes compare equal.
  const std::int64_t minute = std::chrono::floor<std::chrono::minutes>(current.wall.time_since_epoch()).count();
  MinuteDecision decision;
  if (disk.state == RecordOnDisk::State::none) return decision;
  // The lost record may have named this very minute, so starting its jobs could start them twice.
  if (disk.state == RecordOnDisk::State::unreadable) {
    decision.evaluate = false;
    decision.missed.push_back({.reason = MissReason::unknown, .from = current, .to = {}});
    return decision;
  }
  const EvaluatedRecord& last = disk.record;
  // Order matters, oldest first. With a record of minute 100 still "starting" and the current
  // minute 103, the result is the owed spans, then 100 as interrupted, then the gap of 101 and
  // 102.
  decision.missed = last.owed;
  if (!last.startsDone && last.minute <= minute)
    decision.missed.push_back({.reason = MissReason::interrupted, .from = last.clocks, .to = {}});
  if (last.minute == minute) {
    decision.evaluate = false;
    return decision;
  }
  const UnevaluatedMinutes gap = MinutesBetweenTicks(last.clocks, current, localTimeOf);
  // Nothing lies between the two ticks, as with a record of 100 and a current minute of 101.
  if (gap.hours.empty()) return decision;
  MissReason reason = gap.reason;
  // The boot is tested first and overrides what the clocks suggested. A boot unknown on either
  // side counts as another one. A change of agent replaces only "late"; the other reasons stand.
  if (current.boot.empty() || last.clocks.boot != current.boot)
    reason = MissReason::anotherBoot;
  else if (last.agent != agent && reason == MissReason::late)
    reason = MissReason::noAgent;
  decision.missed.push_back({.reason = reason, .from = last.clocks, .to = current});
  return decision;
}

// The owner ------------------------------------------------------------------

namespace {

std::int64_t minuteOf(const TickClocks& clocks) {
  return std::chrono::floor<std::chrono::minutes>(clocks.wall.time_since_epoch()).count();
}

}  // namespace

void MinuteRecord::reread() {
  platform::Result<std::string> bytes = store_.read();
  if (!bytes) {
    // Marked unreadable so that decide skips the minute, while readFailure_ keeps write from
    // touching the store until a read works.
    known_ = {.state = RecordOnDisk::State::unreadable, .record = {}, .why = bytes.error().message};
    written_.clear();
    if (bytes.error().message != readFailure_)
      platform::log("error when reading the record of evaluated minutes: " +
                    platform::outsideText(bytes.error().message) +
                    "; until it can be read no job starts, and the jobs due are named missed (unknown)");
    readFailure_ = bytes.error().message;
    return;
  }
  readFailure_.clear();
  known_ = RecordOfBytes(*bytes);
  // Moved only after parsing, which still needs the bytes. Keeping them as read lets write
  // recognise a block that is already stored.
  written_ = std::move(*bytes);
}

MinuteDecision MinuteRecord::decide(
    const TickClocks& current, pid_t agent,
    const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf) const {
  return DecideMinutes(known_, current, agent, localTimeOf);
}

bool MinuteRecord::begin(const TickClocks& current, pid_t agent, bool starting, std::vector<OwedSpan> owed,
                         const std::function<void(const OwedSpan&)>& name) {
  EvaluatedRecord next{
      .minute = minuteOf(current), .startsDone = !starting, .agent = agent, .clocks = current, .owed = std::move(owed)};
  // Named before the record that forgets them is written.
  while (!next.owed.empty() && RecordText(next).size() > kRecordBlockSize) {
    // name receives a reference to the front span, so it must run before the erase.
    name(next.owed.front());
    next.owed.erase(next.owed.begin());
  }
  // Set before the write, so owed() gives this tick's spans even when the write fails.
  known_ = {.state = RecordOnDisk::State::read, .record = std::move(next), .why = {}};
  return write();
}

void MinuteRecord::settle(const TickClocks& current, pid_t agent, const MinuteDecision& decision) {
  // Equal clocks mean begin ran for this very tick, so only the starts are marked done and owed
  // stays as named() left it. Otherwise the tick stopped short of begin, and the record is built
  // afresh with the decision's spans. The minute alone would not tell these apart, since a second
  // tick can fall in the same minute.
  if (known_.state == RecordOnDisk::State::read && known_.record.clocks == current)
    known_.record.startsDone = true;
  else
    known_ = {.state = RecordOnDisk::State::read,
              .record = {.minute = minuteOf(current),
                         .startsDone = true,
                         .agent = agent,
                         .clocks = current,
                         .owed = decision.missed},
              .why = {}};
  // Owed spans past the block, which this tick could not name, are dropped.
  while (!known_.record.owed.empty() && RecordText(known_.record).size() > kRecordBlockSize)
    known_.record.owed.erase(known_.record.owed.begin());
  (void)write();
}

bool MinuteRecord::write() {
  // What could not be read may be a record intact: never written over.
  if (!readFailure_.empty()) return false;
  std::string block = RecordText(known_.record);
  // Zero padding to the fixed size also overwrites what a longer earlier text left behind. begin
  // and settle shed owed spans beforehand because resize would cut a text that is too long,
  // checksum first.
  block.resize(kRecordBlockSize, '\0');
  // With nothing due and nothing owed, begin already writes "done", so settle arrives at the same
  // block and the tick costs one write.
  if (block == written_) return true;
  const platform::Result<void> put = store_.write(block);
  if (put) {
    written_ = std::move(block);
    failure_.clear();
    return true;
  }
  // Once for each reason, not once a minute (a full disk).
  if (put.error().message != failure_)
    platform::log("error when writing the record of evaluated minutes: " + platform::outsideText(put.error().message) +
                  "; until it can be written no job starts, and the jobs due are named missed (unrecorded)");
  failure_ = put.error().message;
  // A failed write leaves the stored bytes uncertain; forgetting the last block makes the next
  // call write again instead of taking it for stored.
  written_.clear();
  return false;
}
