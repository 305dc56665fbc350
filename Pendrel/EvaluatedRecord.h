// The one fact that outlives an agent: the last minute that an agent of the
// schedule evaluated, with the clocks its tick read, and the minutes still
// to be named missed. Whichever agent claims the schedule next (a restart, a
// waiting agent taking over, the same process in an upgraded executable, the
// agent of the next boot) reads it when it takes the lock, and every
// decision about minutes derives from it:
// - the minute it names is never evaluated again;
// - any other current minute is evaluated;
// - the minutes between it and the current one are named missed, with the
//   reason the clocks give (MinutesBetweenTicks), as are the spans it still
//   owes.
//
// It lies beside the lock, "<identifier>.Pendrel.evaluated", one block of
// kRecordBlockSize bytes that only the lock's holder writes, whole, in place
// and in one write, its text closed by a checksum: a block that a crash tore
// reads as no record ("unknown"), never as an older one. A tick writes it
// before the minute's starts, naming the minute ("starting" when jobs are due)
// and everything still to be named; starts the jobs; names what was owed;
// and writes it again, done and owing nothing. An agent that ends anywhere
// in between leaves a record from which its successor names what it could
// not (perhaps a second time), and never starts a minute twice. When the
// record cannot be written, nothing starts: the due jobs are named missed
// ("unrecorded"), since a successor could not tell that they ran.
#pragma once

#include "Pendrel/MissedMinutes.h"
#include "platform/OwnFile.h"
#include "platform/Result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

/// Minutes still to be named missed: one minute alone (interrupted, unknown),
/// or those between two ticks.
struct OwedSpan {
  MissReason reason = MissReason::unknown;
  TickClocks from;               // a minute alone: its tick; a gap: the tick before it
  std::optional<TickClocks> to;  // a gap: the tick after it
  bool operator==(const OwedSpan&) const = default;
};

/// MinutesOf - The minutes of `span`, local fields from `localTimeOf`.
UnevaluatedMinutes MinutesOf(const OwedSpan& span,
                             const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf);

struct EvaluatedRecord {
  std::int64_t minute = 0;     // minutes since the epoch, UTC
  bool startsDone = true;      // false: written before the minute's starts
  pid_t agent = 0;             // the agent process that evaluated it
  TickClocks clocks;           // as that tick read them, with its boot
  std::vector<OwedSpan> owed;  // oldest first; not yet named missed
  bool operator==(const EvaluatedRecord&) const = default;
};

/// What a claim found on disk.
struct RecordOnDisk {
  enum class State {
    none,        // no record: the schedule's first agent
    unreadable,  // a file that holds no record: torn, garbage, unreadable
    read,
  };
  State state = State::none;
  EvaluatedRecord record;  // when read
  std::string why;         // when unreadable
};

/// The record's size on disk: reserved once, written whole each time.
inline constexpr std::size_t kRecordBlockSize = 4096;

/// RecordText - The record's lines, then its checksum (FNV-1a, 64 bits, of
/// the lines before it):
///   "evaluated 29613680 done agent=4242 boot=<32 hex or -> wall=<ns>
///    monotonic=<ns> boottime=<ns> local=2026-12-17T20:39:01 weekday=5
///    offset=3600\n"   ("starting" in place of "done" before the starts)
///   "owed interrupted <clocks>\n"            one per span, <clocks> as
///   "owed no-agent <clocks> <clocks>\n"      the first line's wall= .. offset=
///   "check 0123456789abcdef\n"
/// On disk it is followed by zero bytes to kRecordBlockSize.
std::string RecordText(const EvaluatedRecord& record);

/// ParseRecord - The record of RecordText's text, followed by nothing but
/// zero bytes; or, as the agent before this form wrote it, exactly its first
/// line alone. nullopt for anything else: a checksum that does not match,
/// another layout, a field out of its range, a minute that is not the wall
/// clock's, text after the line.
std::optional<EvaluatedRecord> ParseRecord(std::string_view text);

/// RecordOfBytes - What the bytes of a record file hold: none when empty.
RecordOnDisk RecordOfBytes(std::string_view bytes);

/// What the record lies in between agents.
class RecordStore {
public:
  virtual ~RecordStore() = default;
  /// read - At each claim that took the lock: the bytes there now ("" when
  /// there are none); an error when they cannot be had.
  virtual platform::Result<std::string> read() = 0;
  /// write - `block` (kRecordBlockSize bytes) in place of the last one, in one write.
  virtual platform::Result<void> write(std::string_view block) = 0;
};

/// The record file at EvaluatedRecordPath(), held open from the first read
/// (platform::OwnFile: refused when it is not a regular file of the user's
/// own, never blocking); opened again at every read, and at a write when the
/// path no longer names the file held (removed or replaced from outside).
class RecordFile final : public RecordStore {
public:
  platform::Result<std::string> read() override;
  platform::Result<void> write(std::string_view block) override;

private:
  platform::Result<void> open();
  std::optional<platform::OwnFile> file_;
};

/// A record kept in memory only: an agent without a store, and tests.
class RecordInMemory : public RecordStore {
public:
  platform::Result<std::string> read() override { return bytes; }
  platform::Result<void> write(std::string_view block) override {
    bytes = std::string(block);
    return {};
  }
  std::string bytes;
};

/// What the tick does about the minutes, derived from the record alone.
struct MinuteDecision {
  bool evaluate = true;  // start the jobs due in the current minute
  /// Minutes to name missed, oldest first: the record's owed spans, then
  /// what its minute and the current one add.
  std::vector<OwedSpan> missed;
};

/// DecideMinutes - What the tick read as `current` in process `agent` does,
/// given the record as it stands (a record's owed spans come first):
///   no record                                    => evaluate
///   record of the current minute, done           => skip it
///   record of the current minute, starting       => skip it, name it (interrupted)
///   record of an earlier minute M                => evaluate, name M+1 .. now-1
///                                                   (and M, interrupted, when not done)
///   record of a later minute (the clock went back) => evaluate
///   unreadable                                   => skip the current minute, name it (unknown)
/// The reasons of a gap: another boot when the current boot differs from the
/// record's (or either is unknown); else asleep or clock-forward as the clocks
/// say; else late within one agent's life and no-agent across two.
MinuteDecision DecideMinutes(const RecordOnDisk& disk, const TickClocks& current, pid_t agent,
                             const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf);

/// MinuteRecord - The record's one owner: what this agent knows of it (read
/// at each claim that took the lock, then what this agent made of it), its
/// store, and the error line for a store that fails, once for each reason.
class MinuteRecord {
public:
  explicit MinuteRecord(RecordStore& store) : store_(store) {}

  /// reread - At a claim that took the lock, and at every tick after a read
  /// that failed: the record as the store holds it. A store that cannot be
  /// read (not bytes that hold no record: the store's error) is said once
  /// for each reason, and is never written over, since it may hold a record
  /// intact: until a read works, the record reads as unreadable.
  void reread();
  /// mustRead - The last read failed.
  bool mustRead() const { return !readFailure_.empty(); }

  /// decide - DecideMinutes on the record as this agent knows it.
  MinuteDecision decide(const TickClocks& current, pid_t agent,
                        const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf) const;

  /// begin - Before the starts of the minute of `current`: the record of that
  /// minute, "starting" when `starting`, owing `owed`. Spans that do not fit
  /// the block, oldest first, go to `name` before the record that forgets
  /// them is written. False when the write failed: nothing may start.
  bool begin(const TickClocks& current, pid_t agent, bool starting, std::vector<OwedSpan> owed,
             const std::function<void(const OwedSpan&)>& name);

  /// The spans this tick still owes, as begin kept them.
  const std::vector<OwedSpan>& owed() const { return known_.record.owed; }
  /// named - They have been named.
  void named() { known_.record.owed.clear(); }

  /// settle - After the tick of `current` (also one that failed part way):
  /// its starts done, and written when that changes what was written. A
  /// tick that never reached begin still counts its minute as evaluated, and
  /// keeps `decision`'s spans owed.
  void settle(const TickClocks& current, pid_t agent, const MinuteDecision& decision);

  const RecordOnDisk& known() const { return known_; }

private:
  bool write();

  RecordStore& store_;
  RecordOnDisk known_;
  std::string written_;  // the last block the store took
  std::string failure_;      // why the last write failed, as logged; empty once one works
  std::string readFailure_;  // why the last read failed, as logged; empty once one works
};
