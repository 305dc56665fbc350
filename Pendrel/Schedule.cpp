#include "Pendrel/Schedule.h"

#include "platform/Files.h"
#include "platform/Memory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

using platform::plist::Dictionary;

Schedule::Schedule(std::pmr::memory_resource& upstream, std::size_t blockSize)
    : memory_(std::make_shared<std::pmr::monotonic_buffer_resource>(blockSize, &upstream)),
      jobs(memory_.get()),
      source_(&upstream) {}

Schedule::Schedule(Schedule&& other)
    : memory_(other.memory_),
      jobs(std::move(other.jobs)),
      environment(std::move(other.environment)),
      source_(std::move(other.source_)) {}

namespace {

/// A text of the job being read, held until the job is kept or dropped: a
/// view when it lies in the file's bytes as it is, else a copy in a buffer
/// that the next job reuses. So a job that the filter refuses costs no
/// schedule memory.
class PendingText {
public:
  void refer(std::string_view text) {
    view_ = text;
    copied_ = false;
  }
  void copy(std::string_view text) {
    copy_.assign(text);
    copied_ = true;
  }
  std::string_view view() const { return copied_ ? std::string_view(copy_) : view_; }

private:
  std::string_view view_;
  std::string copy_;
  bool copied_ = false;
};

/// Takes a schedule's parts from the events of its file, in one pass.
///
/// Containers that carry nothing for the schedule are skipped by depth. The
/// file may repeat keys; whatever a repeated key's last value says wins, as
/// in the tree. For "Jobs" and "oci" that means starting over; for a job
/// name it means a later entry replaces an earlier one, which is sorted out
/// at the end (files written by programs have unique keys in order already,
/// and then that costs one comparison a job).
///
/// With a filter, a job that it refuses is dropped as soon as it is read, so
/// that a big schedule costs little memory. That needs job names in strictly
/// increasing order, which makes every name unique; at the first name out of
/// order the read stops and reports disordered(), to be read again whole.
class ScheduleReader final : public platform::plist::Handler {
public:
  ScheduleReader(Schedule& schedule, std::string_view source, const JobFilter* keep)
      : schedule_(schedule), memory_(schedule.memory()), source_(source), keep_(keep) {}

  /// Puts the jobs in name order and drops the entries that a later one of
  /// the same name replaced; false when no root dictionary was read.
  bool finish();
  /// True when the read stopped at a job name out of order (with a filter).
  bool disordered() const { return disordered_; }

  bool beginDictionary() override { return begin(true); }
  bool beginArray() override { return begin(false); }
  bool endContainer() override;
  bool key(std::string_view key) override;
  bool string(std::string_view text) override { return scalar(text); }
  bool integer(std::int64_t) override { return scalar(std::nullopt); }
  bool real(double) override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool date(platform::plist::Date) override { return scalar(std::nullopt); }
  bool data(std::span<const std::uint8_t>) override { return scalar(std::nullopt); }

private:
  // Where the reader stands: the containers it reads, from the outside in.
  enum class Level { Start, Root, Jobs, Job, Command, Environment, Done };
  // What the last key named, at the level of that key.
  enum class Slot { Other, Jobs, Environment, Time, Command };

  bool begin(bool dictionary);
  bool scalar(std::optional<std::string_view> text);
  void valueIsNoJob();
  void startJobs();
  void endJob();
  bool inSource(std::string_view text) const;
  void hold(PendingText& pending, std::string_view text) const;
  std::string_view keep(std::string_view text);

  Schedule& schedule_;
  std::pmr::memory_resource& memory_;
  std::string_view source_;
  const JobFilter* keep_;
  bool disordered_ = false;
  bool hasName_ = false;  // name_ holds the last name read in "Jobs"
  Level level_ = Level::Start;
  Slot slot_ = Slot::Other;
  std::size_t skipDepth_ = 0;  // open containers below one that nothing here reads
  std::string environmentName_;
  // The job whose entry is being read, until it is kept or dropped: its
  // name, its "time", and the strings of its last "command" array (the first
  // argumentCount_ of arguments_, whose buffers the next job reuses).
  PendingText name_;
  PendingText time_;
  bool hasTime_ = false;
  std::vector<PendingText> arguments_;
  std::size_t argumentCount_ = 0;
  std::vector<std::string_view> argumentViews_;
  bool argumentsAreStrings_ = false;
  bool commandIsValid_ = false;
  // Entries of "Jobs" that are no dictionary: each replaces any job of the
  // same name before it. `second` counts the jobs that came before it.
  std::vector<std::pair<std::string_view, std::size_t>> notJobs_;
  std::vector<std::pair<std::string, std::optional<std::string>>> variables_;
  bool hasEnvironment_ = false;
};

/// True when `text` lies in the source as it is.
bool ScheduleReader::inSource(std::string_view text) const {
  const std::less_equal<const char*> notAfter;
  return notAfter(source_.data(), text.data()) && notAfter(text.data() + text.size(), source_.data() + source_.size());
}

void ScheduleReader::hold(PendingText& pending, std::string_view text) const {
  if (inSource(text))
    pending.refer(text);
  else
    pending.copy(text);
}

/// A text that outlives the schedule's reading: a view into the source where
/// it lies there as it is, a copy in the schedule's memory otherwise.
std::string_view ScheduleReader::keep(std::string_view text) {
  if (text.empty()) return {};
  if (inSource(text)) return text;
  auto* copy = static_cast<char*>(memory_.allocate(text.size(), 1));
  std::memcpy(copy, text.data(), text.size());
  return {copy, text.size()};
}

void ScheduleReader::startJobs() {
  schedule_.jobs.clear();
  notJobs_.clear();
  hasName_ = false;
}

/// A value that is no dictionary, in the entry of a job. With a filter the
/// names are unique, so it replaces nothing.
void ScheduleReader::valueIsNoJob() {
  if (keep_ == nullptr) notJobs_.emplace_back(keep(name_.view()), schedule_.jobs.size());
}

void ScheduleReader::endJob() {
  ScheduledJob job{name_.view(), hasTime_ ? std::optional(time_.view()) : std::nullopt, std::nullopt};
  argumentViews_.clear();
  if (commandIsValid_) {
    for (std::size_t i = 0; i < argumentCount_; ++i) argumentViews_.push_back(arguments_[i].view());
    job.command.emplace(argumentViews_);
  }
  if (keep_ != nullptr && !(*keep_)(job)) return;
  job.name = keep(job.name);
  if (job.time) job.time = keep(*job.time);
  if (job.command) {
    // Into the schedule's memory, in one piece that never moves.
    auto* kept = static_cast<std::string_view*>(
        memory_.allocate(argumentViews_.size() * sizeof(std::string_view), alignof(std::string_view)));
    for (std::size_t i = 0; i < argumentViews_.size(); ++i) std::construct_at(kept + i, keep(argumentViews_[i]));
    job.command.emplace(kept, argumentViews_.size());
  }
  schedule_.jobs.push_back(job);
}

bool ScheduleReader::begin(bool dictionary) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return true;
  }
  switch (level_) {
  case Level::Start:
    // A root that is no dictionary holds no schedule: stop reading.
    level_ = Level::Root;
    return dictionary;
  case Level::Root:
    if (slot_ == Slot::Jobs) {
      startJobs();
      if (dictionary) {
        level_ = Level::Jobs;
        return true;
      }
    } else if (slot_ == Slot::Environment) {
      variables_.clear();
      hasEnvironment_ = dictionary;
      if (dictionary) {
        level_ = Level::Environment;
        return true;
      }
    }
    break;
  case Level::Jobs:
    if (dictionary) {
      hasTime_ = false;
      commandIsValid_ = false;
      level_ = Level::Job;
      return true;
    }
    valueIsNoJob();
    break;
  case Level::Job:
    if (slot_ == Slot::Time) hasTime_ = false;
    if (slot_ == Slot::Command) {
      commandIsValid_ = false;
      if (!dictionary) {
        argumentCount_ = 0;
        argumentsAreStrings_ = true;
        level_ = Level::Command;
        return true;
      }
    }
    break;
  case Level::Command: argumentsAreStrings_ = false; break;
  case Level::Environment: variables_.emplace_back(environmentName_, std::nullopt); break;
  case Level::Done: return false;
  }
  skipDepth_ = 1;
  return true;
}

bool ScheduleReader::endContainer() {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  switch (level_) {
  case Level::Command:
    commandIsValid_ = argumentsAreStrings_;
    level_ = Level::Job;
    break;
  case Level::Job:
    endJob();
    level_ = Level::Jobs;
    break;
  case Level::Jobs:
  case Level::Environment: level_ = Level::Root; break;
  default: level_ = Level::Done; break;
  }
  slot_ = Slot::Other;
  return true;
}

bool ScheduleReader::key(std::string_view key) {
  if (skipDepth_ > 0) return true;
  switch (level_) {
  case Level::Root: slot_ = key == "Jobs" ? Slot::Jobs : key == "oci" ? Slot::Environment : Slot::Other; break;
  case Level::Jobs:
    if (keep_ != nullptr && hasName_ && !(name_.view() < key)) {
      disordered_ = true;
      return false;
    }
    hold(name_, key);
    hasName_ = true;
    break;
  case Level::Job: slot_ = key == "time" ? Slot::Time : key == "command" ? Slot::Command : Slot::Other; break;
  case Level::Environment: environmentName_.assign(key); break;
  default: break;
  }
  return true;
}

bool ScheduleReader::scalar(std::optional<std::string_view> text) {
  if (skipDepth_ > 0) return true;
  switch (level_) {
  case Level::Start: return false;  // a root that is no dictionary
  case Level::Root:
    if (slot_ == Slot::Jobs) startJobs();
    if (slot_ == Slot::Environment) {
      variables_.clear();
      hasEnvironment_ = false;
    }
    break;
  case Level::Jobs: valueIsNoJob(); break;
  case Level::Job:
    if (slot_ == Slot::Time) {
      hasTime_ = text.has_value();
      if (text) hold(time_, *text);
    }
    if (slot_ == Slot::Command) commandIsValid_ = false;
    break;
  case Level::Command:
    if (!text) {
      argumentsAreStrings_ = false;
    } else {
      if (argumentCount_ == arguments_.size()) arguments_.emplace_back();
      hold(arguments_[argumentCount_++], *text);
    }
    break;
  case Level::Environment:
    variables_.emplace_back(environmentName_, text ? std::optional<std::string>(*text) : std::nullopt);
    break;
  case Level::Done: return false;
  }
  return true;
}

bool ScheduleReader::finish() {
  if (level_ != Level::Done) return false;

  auto& jobs = schedule_.jobs;
  const bool ordered = std::adjacent_find(jobs.begin(), jobs.end(), [](const ScheduledJob& a, const ScheduledJob& b) {
                         return !(a.name < b.name);
                       }) == jobs.end();
  if (!ordered || !notJobs_.empty()) {
    // Every entry with its place in the file: a job by its index, an entry
    // that is no job by the count of jobs before it, coming before that job.
    struct Entry {
      std::string_view name;
      std::size_t place;
      bool isJob;
      std::size_t index;
    };
    std::vector<Entry> entries;
    entries.reserve(jobs.size() + notJobs_.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) entries.push_back({jobs[i].name, i, true, i});
    for (std::size_t i = 0; i < notJobs_.size(); ++i)
      entries.push_back({notJobs_[i].first, notJobs_[i].second, false, i});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.place, a.isJob) < std::tie(b.place, b.isJob);
    });
    platform::plist::keepLastOfEachKey(entries, [](const Entry& e) { return e.name; });
    std::pmr::deque<ScheduledJob> kept(&memory_);
    for (const Entry& e : entries)
      if (e.isJob) kept.push_back(jobs[e.index]);
    jobs.swap(kept);
  }

  if (hasEnvironment_) {
    platform::plist::keepLastOfEachKey(variables_, [](const auto& v) -> const std::string& { return v.first; });
    auto& environment = schedule_.environment.emplace();
    environment.reserve(variables_.size());
    for (auto& [name, value] : variables_)
      if (value) environment.emplace_back(std::move(name), std::move(*value));
  }
  return true;
}

/// Hands the events of a schedule file to a handler; called a second time
/// when the first read found job names out of order.
using EventReader = std::function<bool(platform::plist::Handler&)>;

/// The schedule from the events that `read` hands out; views may point into
/// `source`, the file's bytes when they are held whole.
bool readInto(Schedule& schedule, std::string_view source, const JobFilter& keep, const EventReader& read) {
  ScheduleReader reader(schedule, source, keep ? &keep : nullptr);
  if (read(reader)) return reader.finish();
  if (!reader.disordered()) return false;
  // Names out of order, or repeated: every job is needed to tell which
  // entries count. Read them all, then filter.
  schedule.jobs.clear();
  ScheduleReader whole(schedule, source, nullptr);
  if (!read(whole) || !whole.finish()) return false;
  std::erase_if(schedule.jobs, [&](const ScheduledJob& job) { return !keep(job); });
  return true;
}

/// The events of bytes held whole, in any form.
EventReader eventsOf(std::string_view bytes) {
  return [bytes](platform::plist::Handler& handler) { return platform::plist::read(bytes, handler); };
}

/// Fills `buffer` from the file as far as it goes; the count read.
std::optional<std::size_t> readUpTo(platform::FileReader& file, std::span<char> buffer) {
  std::size_t used = 0;
  while (used < buffer.size()) {
    platform::Result<std::size_t> got = file.read(buffer.subspan(used));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    used += *got;
  }
  return used;
}

/// The bytes of an XML file for the parser: `head`, read already, then the
/// rest of the file.
platform::plist::PieceSource piecesOf(platform::FileReader& file, std::string_view head) {
  return [&file, fromHead = platform::plist::bytePieces(head)](std::span<char> buffer) -> std::optional<std::size_t> {
    if (std::optional<std::size_t> n = fromHead(buffer); *n > 0) return n;
    platform::Result<std::size_t> got = file.read(buffer);
    if (!got) return std::nullopt;
    return *got;
  };
}

}  // namespace

std::optional<Schedule> ReadSchedule(std::string_view bytes, std::pmr::memory_resource& upstream,
                                     const JobFilter& keep) {
  Schedule schedule(upstream);
  if (!readInto(schedule, bytes, keep, eventsOf(bytes))) return std::nullopt;
  return schedule;
}

std::optional<Schedule> ReadScheduleFile(const std::string& path, const JobFilter& keep) {
  using platform::FileReader;
  const auto open = [&path] {
    return FileReader::open(path, platform::plist::kMaxFileSize, platform::FileKind::Regular);
  };
  platform::Result<FileReader> file = open();
  if (!file) return std::nullopt;
  // Blocks in step with the file: a small schedule stays on the heap, a big
  // one takes few blocks, each of whole pages that go back with it.
  constexpr std::size_t kLeastBlock = 4096;
  std::pmr::memory_resource& memory = platform::transientMemory();
  Schedule schedule(memory, std::max(kLeastBlock, file->sizeHint() / 8));

  // The first bytes tell the form.
  std::array<char, 512> headBuffer;
  const std::optional<std::size_t> headSize = readUpTo(*file, headBuffer);
  if (!headSize) return std::nullopt;
  const std::string_view head(headBuffer.data(), *headSize);

  if (platform::plist::detectFormat(head) == platform::plist::Format::Xml) {
    // XML is parsed as it is read, the file never held whole; its texts are
    // copied anyway. A second read opens the file again.
    bool first = true;
    const EventReader read = [&](platform::plist::Handler& handler) {
      if (std::exchange(first, false)) return platform::plist::readXmlPieces(piecesOf(*file, head), handler);
      platform::Result<FileReader> again = open();
      return again && platform::plist::readXmlPieces(piecesOf(*again, {}), handler);
    };
    if (!readInto(schedule, {}, keep, read)) return std::nullopt;
    return schedule;
  }

  // The other forms are read whole, and views point into the bytes: they
  // must lie outside the string's own small buffer, which moves with the
  // schedule.
  schedule.source_.reserve(32);
  schedule.source_.append(head);
  if (!file->readRest(schedule.source_)) return std::nullopt;
  const std::string_view bytes = schedule.source_;
  if (!readInto(schedule, bytes, keep, eventsOf(bytes))) return std::nullopt;
  return schedule;
}

Schedule DecodeSchedule(const Dictionary& root) {
  Schedule schedule;
  ScheduleReader reader(schedule, {}, nullptr);
  platform::plist::visit(root, reader);
  reader.finish();
  return schedule;
}

std::vector<std::string> CommandArguments(std::span<const std::string_view> command) {
  return {command.begin(), command.end()};
}
