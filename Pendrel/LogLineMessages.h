// The words of the agent's messages: the builders (LogLines.cpp) write them,
// and the reader of a message alone (LogLineMessages.cpp) reads a line that
// came through syslog, which carries nothing else, by them. Private to the
// log lines' unit.
#pragma once

#include "Pendrel/LogLines.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace loglines {

constexpr std::string_view kAgentStarted = "agent started (version ", kForSchedule = ") for schedule ",
                           kNoHome = "(none: no home folder)";
constexpr std::string_view kOtherRuns = "another agent runs for ", kWaits = "; this one waits for it to end";
constexpr std::string_view kOtherEnded = "the other agent has ended; this one runs for ";
constexpr std::string_view kNoLock = "error: no lock for ";
constexpr std::string_view kStarted = "started job ", kPid = " (pid ", kRunFrom = "; its run from ",
                           kStillRunning = " is still running";
constexpr std::string_view kLaunching = "error when launching ", kOfJob = " (job ";
constexpr std::string_view kInJob = "error in job ", kNoCommand = ": no command";
constexpr std::string_view kReading = "error reading schedule ";
constexpr std::string_view kMissed = "missed job ", kDue = ": due ", kNoTick = " while no tick ran (";
constexpr std::string_view kJob = "job ", kEnded = " ended: ", kFailed = " failed: ", kExit = "exit status ",
                           kKilled = "killed by signal ", kAfter = " after ";
constexpr std::string_view kEndsPast = " job ends past ", kOneByOne = " a second not logged one by one: ";
constexpr std::string_view kSchedulePrefix = "schedule ", kChanged = " changed: ";

/// A decimal number that is all of `text`; nullopt for anything else.
inline std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// ReadMessage - The kind of line a message alone is (a syslog line), and
/// the fields it carries put into `entry`, views of its message, as the
/// builders write them; a job end's duration goes to `duration`, its words
/// being no field's. nullopt when the message has none of the shapes.
std::optional<LogLineKind> ReadMessage(LoggedEntry& entry, std::optional<std::chrono::microseconds>& duration);

}  // namespace loglines
