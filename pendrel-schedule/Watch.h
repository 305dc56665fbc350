// --follow and --notify: the loops that wait on the journal (and the
// session bus) until interrupted. Each waits in one poll(2) whose timeout is
// the earliest thing it has to do; none spins, whatever its surroundings do.
#pragma once

#include "platform/Clock.h"

#include <optional>
#include <ostream>
#include <string>

namespace inspector {

struct WatchSettings {
  /// Journal files to read instead of this user's journals.
  std::optional<std::string> directory;
  /// The schedule, as the agent logs it.
  std::string schedule;
  /// One job's lines (as logged) and the schedule's own; "" for all.
  std::string job;
  /// From when; nullopt: from now on.
  std::optional<platform::Instant> since;
  bool json = false;
  /// A descriptor whose becoming readable ends the loop (tests); -1 none.
  int stopFd = -1;
};

/// RunFollow - Writes each line to `out` as it comes (FollowText, or
/// FollowJson and a newline), flushing each. Returns 0 when stopped, 2 when
/// no journal can be opened.
int RunFollow(const WatchSettings& settings, std::ostream& out, std::ostream& err);

/// RunNotify - Sends the notifications of the lines (NoticeBatcher) to the
/// session bus's notification service, telling `err` one line each time it
/// finds no bus or no service, and again when one is back. Returns as
/// RunFollow.
int RunNotify(const WatchSettings& settings, std::ostream& err);

}  // namespace inspector
