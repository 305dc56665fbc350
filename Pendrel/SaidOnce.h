// A trouble that lasts (no lock, an unusable schedule, a replacement that
// cannot be run) is logged once for each new reason, not once a tick.
#pragma once

#include <optional>

/// What was last said about one trouble. `Reason` tells one occurrence from
/// the next: a reason's text, a file's version.
template <typename Reason>
class SaidOnce {
public:
  /// sayNew - True when `reason` is not what was last said, or nothing was:
  /// the caller says it now, and it counts as said.
  bool sayNew(const Reason& reason) {
    // Not said_ == reason: for a Reason that is an optional itself, that
    // would take "nothing said" for an empty reason.
    if (said_ && *said_ == reason) return false;
    said_ = reason;
    return true;
  }

  /// forget - The trouble is over: its return is said again, whatever the reason.
  void forget() { said_.reset(); }

private:
  std::optional<Reason> said_;
};
