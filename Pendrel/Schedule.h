// The schedule file, decoded into the jobs of one tick.
//
// The schedule is read straight from the file's events, keeping only what a
// tick uses: no tree of the whole file is built. Entries of unexpected types
// follow fixed rules: a "Jobs" that is not a dictionary, or a job that is not
// a dictionary, gives no job; a "time" that is not a string is absent; a
// "command" that is not an array of strings is invalid; an "oci" that is not
// a dictionary is absent, and its values that are not strings are left out.
// A repeated key counts with its last value, and jobs come in name order,
// exactly as in the property-list tree of the same file.
#pragma once

#include "platform/PropertyList.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ScheduledJob {
  std::string_view name;
  /// The "time" text; nullopt when absent or not a string.
  std::optional<std::string_view> time;
  /// The "command" strings when it is an array of strings; nullopt when it
  /// is missing or anything else.
  std::optional<std::span<const std::string_view>> command;
};

/// Which jobs a schedule keeps: those for which it returns true. The views
/// in the job it is given are valid only during the call.
using JobFilter = std::function<bool(const ScheduledJob&)>;

/// The jobs and environment of one tick. The views in `jobs` point into the
/// schedule's own memory (or into the bytes it was read from, see
/// ReadSchedule), so a Schedule can be moved but not copied.
class Schedule {
  // First, so that it is made before the members that use it and goes last.
  // Shared with a schedule moved from: a moved-from deque still holds (and
  // at its end gives back) memory from it.
  std::shared_ptr<std::pmr::monotonic_buffer_resource> memory_;

public:
  /// An empty schedule whose memory comes from `upstream` in blocks of at
  /// least `blockSize` bytes.
  explicit Schedule(std::pmr::memory_resource& upstream = *std::pmr::get_default_resource(),
                    std::size_t blockSize = 4096);
  Schedule(Schedule&& other);
  Schedule& operator=(Schedule&&) = delete;

  std::pmr::deque<ScheduledJob> jobs;
  /// The root's "oci": the whole environment of job processes; nullopt when
  /// absent (children inherit the agent's environment).
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;

  /// The memory that the job views live in.
  std::pmr::memory_resource& memory() { return *memory_; }

private:
  friend std::optional<Schedule> ReadScheduleFile(const std::string& path, const JobFilter& keep);
  /// The file's bytes, when the schedule was read from a file: views may
  /// point into them.
  std::pmr::string source_;
};

/// ReadSchedule - The schedule in the bytes of a schedule file, in any
/// property-list form; nullopt when they are no property list or its root is
/// not a dictionary. With `keep`, only the jobs it accepts stay (and a big
/// schedule costs little more memory than its file). Texts that lie in
/// `bytes` as they are (most, in the binary and old text forms) stay views
/// into `bytes`, which must then outlive the schedule; the rest are copied
/// into memory from `upstream`.
std::optional<Schedule> ReadSchedule(std::string_view bytes,
                                     std::pmr::memory_resource& upstream = *std::pmr::get_default_resource(),
                                     const JobFilter& keep = nullptr);

/// ReadScheduleFile - The schedule in the file at `path`, as ReadSchedule
/// reads it; nullopt when the file is missing, unreadable, not a regular
/// file, too large, not a property list, or its root is not a dictionary.
/// Its memory, the file's bytes included, comes from
/// platform::transientMemory(), and a big file's goes back to the system
/// with the schedule. An XML file is parsed as it is read and never held
/// whole; the other forms are read whole, and their texts stay views into
/// the bytes.
std::optional<Schedule> ReadScheduleFile(const std::string& path, const JobFilter& keep = nullptr);

/// DecodeSchedule - The jobs and environment of a schedule's root dictionary
/// (as ReadSchedule finds them in the file that the tree came from).
Schedule DecodeSchedule(const platform::plist::Dictionary& root);

/// CommandArguments - The strings of a valid command, in order.
std::vector<std::string> CommandArguments(std::span<const std::string_view> command);
