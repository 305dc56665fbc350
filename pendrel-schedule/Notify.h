// What the desktop is told, and when: a failed job, a run that could not
// start, missed runs, an unreadable schedule and a refused lock each make a
// notification; starts, successes and the agent's own comings and goings
// never do.
//
// Lines that come together make one notification: the first line of a
// burst is held a moment (kGatherQuiet after the last line, kGatherAtMost
// after the first), so that a hundred failures of one tick, or the missed
// runs of every job after a week asleep, are one summary. Lines that follow
// within kHold of a notification are counted into the same burst, and when
// the hold ends, one summary *replaces* the notification shown (its id, the
// freedesktop replaces_id): however long a burst lasts, the desktop shows
// it as one notification whose counts grow every kHold at most. A burst ends
// with a hold that brought nothing; the next line begins a new one.
//
// The batcher holds a bounded summary (counts and the first few lines),
// never every line, and reads no clock: the caller passes the time.
#pragma once

#include "pendrel-schedule/Follow.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inspector {

/// The freedesktop urgency levels.
enum class Urgency : std::uint8_t { low = 0, normal = 1, critical = 2 };

/// One notification to send.
struct Notice {
  /// Plain text: "Pendrel: job nightly-backup failed".
  std::string summary;
  /// The freedesktop body markup: outside text escaped (EscapeMarkup).
  std::string body;
  Urgency urgency = Urgency::normal;
  /// The notification that this one replaces; 0 for a new one.
  std::uint32_t replaces = 0;
};

/// EscapeMarkup - `text` for the body, which servers read as markup:
///   "a<b>&c" => "a&lt;b&gt;&amp;c";  "it's \"x\"" => "it&apos;s &quot;x&quot;"
std::string EscapeMarkup(std::string_view text);

/// Notifies - Whether an event makes a notification at all.
bool Notifies(const FollowEvent& event);

/// NoticeOf - The notification of one event (Notifies), its body in the
/// words of OutcomeWords and the long time form:
///   failed job  => "Pendrel: job nightly-backup failed",
///                  "failed: exit status 3 after 2.1 s\nthe run of Thu 2026-12-17 03:00"
///   not started => "Pendrel: job nightly-backup not started", "not started: no command\ndue ..."
///   missed runs => "Pendrel: job nightly-backup missed 3 runs", "due from ... to ... while no tick ran\nmissed: asleep"
/// Urgency: critical for an error line, normal for a warning.
Notice NoticeOf(const FollowEvent& event);

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kGatherQuiet{250};
inline constexpr std::chrono::milliseconds kGatherAtMost{750};
inline constexpr std::chrono::seconds kHold{10};
/// How many lines a summary names.
inline constexpr std::size_t kNamedInSummary = 5;

class NoticeBatcher {
public:
  /// add - Takes an event that Notifies, seen at `now`; others are ignored.
  void add(const FollowEvent& event, SteadyTime now);

  /// due - When flush has something to do; nullopt while idle.
  std::optional<SteadyTime> due() const;

  /// flush - At or after due(): the notification to send now, if any. A
  /// burst of one event gives that event's own notification; more give a
  /// summary, which replaces the burst's earlier one.
  std::optional<Notice> flush(SteadyTime now);

  /// shown - The server's id for the notification that flush gave last.
  void shown(std::uint32_t id);

  /// unsent - The notification that flush gave last never reached a
  /// server (no bus, no service): the next flush, at once, gives the
  /// burst's summary again, replacing nothing that was not shown.
  void unsent(SteadyTime now);

private:
  enum class Phase { idle, gathering, holding };
  Notice summary() const;

  Phase phase_ = Phase::idle;
  SteadyTime first_{}, last_{}, holdEnds_{};
  /// The burst so far.
  std::int64_t total_ = 0, shownTotal_ = 0;
  std::int64_t failed_ = 0, notStarted_ = 0, missedRuns_ = 0, missedJobs_ = 0, other_ = 0;
  Urgency urgency_ = Urgency::low;
  std::optional<FollowEvent> only_;  // while the burst holds one event
  std::vector<std::string> named_;   // the first kNamedInSummary lines, as the body shows them
  std::uint32_t shownId_ = 0;
};

}  // namespace inspector
