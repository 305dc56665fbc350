// The one fact that outlives an agent: the last minute that an agent of the
// schedule evaluated, with the clocks its tick read. Whichever agent claims
// the schedule next (a restart, a waiting agent taking over, the same
// process in an upgraded executable, the agent of the next boot) reads it
// when it takes the lock, and every decision about minutes derives from it:
// - the minute it names is never evaluated again;
// - any other current minute is evaluated;
// - the minutes between it and the current one are reported as missed,
//   with the reason the clocks give (MinutesSinceRecord).
//
// It lies beside the lock, "<identifier>.Pendrel.evaluated", and only the
// lock's holder writes it, whole, through a new file renamed over the old
// (platform::replaceFile). The holder writes it before the minute's starts,
// marked as not done, and again once they are done when any job was due: an
// agent that ends inside its tick leaves a record that makes its successor
// report that minute's jobs as missed ("interrupted"), never start them a
// second time. Between claims the holder is the only writer, so its copy in
// memory is the record, and the file is not read again.
#pragma once

#include "Pendrel/MissedMinutes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct EvaluatedRecord {
  std::int64_t minute = 0;  // minutes since the epoch, UTC
  bool startsDone = true;   // false: written before the minute's starts
  pid_t agent = 0;          // the agent process that evaluated it
  std::string boot;         // platform::bootIdentity() then; empty when unknown
  TickClocks clocks;        // as that tick read them
  bool operator==(const EvaluatedRecord&) const = default;
};

/// What a claim found on disk.
struct RecordOnDisk {
  enum class State {
    none,        // no file: the schedule's first agent
    unreadable,  // a file that holds no record: cut, garbage, unreadable
    read,
  };
  State state = State::none;
  EvaluatedRecord record;  // when read
  std::string why;         // when unreadable, as the error line says it
};

/// RecordText - One line:
///   "evaluated 29613680 done agent=4242 boot=<32 hex or -> wall=<ns>
///    monotonic=<ns> boottime=<ns> local=2026-12-17T20:39:01 weekday=5
///    offset=3600\n"
/// ("starting" in place of "done" before the starts).
std::string RecordText(const EvaluatedRecord& record);

/// ParseRecord - The record of RecordText's line; nullopt for anything
/// else: another layout, a field out of its range, a minute that is not the
/// wall clock's, text after the line.
std::optional<EvaluatedRecord> ParseRecord(std::string_view text);

/// EvaluatedRecordPath - Beside the lock: "<identifier>.Pendrel.evaluated"
/// in the product data folder; nullopt as InstanceLockPath.
std::optional<std::string> EvaluatedRecordPath();

/// ReadRecordFile - The record at `path` as a claim finds it.
RecordOnDisk ReadRecordFile(const std::string& path);

/// What the tick does about the minutes, derived from the record alone.
struct MinuteDecision {
  bool evaluate = true;  // start the jobs due in the current minute
  /// Minutes to report as missed, each with its reason, in the clock's order.
  std::vector<UnevaluatedMinutes> missed;
};

/// DecideMinutes - What the tick read as `current`, in process `agent` of
/// boot `boot`, does given the record as it stands (nullopt: none):
///   no record                                    => evaluate
///   record of the current minute, done           => skip it
///   record of the current minute, starting       => skip it, report it (interrupted)
///   record of an earlier minute M                => evaluate, report M+1 .. now-1
///                                                   (and M, interrupted, when not done)
///   record of a later minute (the clock went back) => evaluate
///   unreadable                                   => skip the current minute, report it (unknown)
/// The reasons of a gap: another boot when `boot` differs from the record's
/// (or either is unknown); else asleep or clock-forward as the clocks say;
/// else late within one agent's life and no-agent across two.
MinuteDecision DecideMinutes(const RecordOnDisk& disk, const TickClocks& current, pid_t agent,
                             std::string_view boot,
                             const std::function<platform::LocalTimeFields(platform::Instant)>& localTimeOf);
