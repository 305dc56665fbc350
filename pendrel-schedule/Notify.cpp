/*
 * Turns followed log events into desktop notifications and decides when each goes out. An event is
 * first worded as plain lines by rawOf, and bodyOf then cuts and escapes them; a summary's lines
 * take the same last step. The batcher goes from idle to gathering on the first event, to holding
 * when flush gives a notice, and back to idle after a hold without new events. The caller adds
 * events, waits until due, calls flush, and reports the outcome with shown or unsent before the
 * next flush.
 */
#include "pendrel-schedule/Notify.h"

#include "pendrel-schedule/Civil.h"
#include "pendrel-schedule/JobEnds.h"
#include "pendrel-schedule/Outcome.h"
#include "pendrel-schedule/Text.h"
#include "platform/Text.h"

#include <algorithm>

namespace inspector {

namespace {

/// Names and reasons are cut so that one notification stays readable.
constexpr std::size_t kNameBytes = 64, kLineBytes = 300;

/// `text` cut at a character boundary to `bytes`, with "…" when cut.
std::string cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // text[end] is the first byte to drop; while it is a UTF-8 continuation byte the cut would split
  // a character, so it moves back. Cutting the three bytes of "aé" to 2 gives "a…".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\u2026";
}

/// A notification before escaping: what it is about, and its body's lines.
struct Raw {
  std::string about;  // "job nightly-backup failed"
  std::vector<std::string> lines;
};

std::string minuteOf(platform::Instant at) { return detail::FormatLongLocal(platform::localTimeFields(at)); }

std::string jobName(const FollowEvent& event) { return cut(event.line.job, kNameBytes); }

/// The words of OUTCOMES for a job's line and an unreadable schedule, the
/// times in the long form.
Raw rawOf(const FollowEvent& event) {
  const ReadLine& line = event.line;
  // The cases that dereference run rely on FollowRun giving one for their kind; noLock and the
  // default use the message alone.
  const std::optional<HistoryRun> run = FollowRun(event);
  switch (line.kind) {
    case LogLineKind::jobFailed:
      return {"job " + jobName(event) + " failed", {OutcomeWords(*run), "the run of " + minuteOf(RunStart(event))}};
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
      return {"job " + jobName(event) + " " + std::string(RowOf(Verdict::notStarted).words),
              {OutcomeWords(*run), "due " + minuteOf(event.at)}};
    case LogLineKind::jobMissed:
      return {"job " + jobName(event) + " missed " + Counted(line.missedCount, "run"),
              {"due from " + minuteOf(run->first.instant) + " to " + minuteOf(run->last.instant) + " while no tick ran",
               OutcomeWords(*run)}};
    case LogLineKind::scheduleUnreadable:
      return {"the schedule is " + std::string(RowOf(Verdict::unreadable).words),
              {OutcomeWords(*run), "no job starts until it reads; since " + minuteOf(event.at)}};
    case LogLineKind::noLock:
      return {"no job starts: the agent has no lock", {event.message}};
    default:
      return {"jobs failed", {event.message}};
  }
}

Urgency urgencyOf(const FollowEvent& event) { return event.priority <= 3 ? Urgency::critical : Urgency::normal; }

std::string bodyOf(const std::vector<std::string>& lines) {
  std::string body;
  // Cutting comes first: a cut made after EscapeMarkup could split an entity and break the markup.
  // The escaped line may therefore be longer than kLineBytes.
  for (const std::string& line : lines) body += (body.empty() ? "" : "\n") + EscapeMarkup(platform::escapeControls(cut(line, kLineBytes)));
  return body;
}

}  // namespace

std::string EscapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

bool Notifies(const FollowEvent& event) {
  switch (event.line.kind) {
    case LogLineKind::jobFailed:
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
    case LogLineKind::jobMissed:
    case LogLineKind::scheduleUnreadable:
    case LogLineKind::noLock:
      return true;
    case LogLineKind::jobEndsUnlogged:
      return event.priority <= 4;  // some of the uncounted ends failed
    default:
      return false;
  }
}

Notice NoticeOf(const FollowEvent& event) {
  const Raw raw = rawOf(event);
  return {.summary = platform::escapeControls("Pendrel: " + raw.about),
          .body = bodyOf(raw.lines),
          .urgency = urgencyOf(event),
          .replaces = 0};
}

// NoticeBatcher --------------------------------------------------------------

void NoticeBatcher::add(const FollowEvent& event, SteadyTime now) {
  if (!Notifies(event)) return;
  // Only an idle batcher starts a burst; during a hold the event just adds to the counts, and
  // holdEnds_ stays put. Clearing shownId_ keeps a new burst from replacing an older one's
  // notification.
  if (phase_ == Phase::idle) {
    phase_ = Phase::gathering;
    first_ = now;
    shownId_ = 0;
  }
  last_ = now;
  ++total_;
  // Urgency only rises within a burst, so one critical line keeps the whole summary critical.
  urgency_ = std::max(urgency_, urgencyOf(event));
  switch (event.line.kind) {
    case LogLineKind::jobFailed:
      ++failed_;
      break;
    case LogLineKind::launchFailed:
    case LogLineKind::noCommand:
      ++notStarted_;
      break;
    case LogLineKind::jobMissed:
      // A count below 1 still adds one run, so a missed line does not drop out of the summary.
      missedRuns_ += std::max<std::int64_t>(event.line.missedCount, 1);
      ++missedJobs_;
      break;
    default:
      ++other_;
  }
  if (total_ == 1) only_ = event;
  else only_.reset();
  if (named_.size() < kNamedInSummary) {
    const Raw raw = rawOf(event);
    named_.push_back(raw.about + ": " + (raw.lines.empty() ? std::string() : raw.lines.front()));
  }
}

std::optional<SteadyTime> NoticeBatcher::due() const {
  switch (phase_) {
    case Phase::idle:
      return std::nullopt;
    case Phase::gathering:
      // With events at 0, 200, 400 and 600 ms the quiet limit is 850 ms but the cap is 750, so 750
      // wins; a lone event at 0 is due at 250.
      return std::min(first_ + kGatherAtMost, last_ + kGatherQuiet);
    case Phase::holding:
      return holdEnds_;
  }
  return std::nullopt;
}

Notice NoticeBatcher::summary() const {
  std::vector<std::string> parts;
  if (failed_) parts.push_back(Counted(failed_, "job") + " failed");
  if (notStarted_) parts.push_back(Counted(notStarted_, "run") + " " + std::string(RowOf(Verdict::notStarted).words));
  if (missedRuns_) parts.push_back(Counted(missedRuns_, "run") + " missed (" + Counted(missedJobs_, "job") + ")");
  if (other_) parts.push_back(Counted(other_, "other problem"));
  std::string about;
  for (const std::string& part : parts) about += (about.empty() ? "" : ", ") + part;
  std::vector<std::string> lines = named_;
  // With seven events and five named, the last line counts the other 2.
  if (total_ > static_cast<std::int64_t>(named_.size()))
    lines.push_back("and " + std::to_string(total_ - static_cast<std::int64_t>(named_.size())) +
                    " more: pendrel-schedule --history");
  return {.summary = platform::escapeControls("Pendrel: " + about),
          .body = bodyOf(lines),
          .urgency = urgency_,
          .replaces = shownId_};
}

std::optional<Notice> NoticeBatcher::flush(SteadyTime now) {
  const std::optional<SteadyTime> when = due();
  if (!when || now < *when) return std::nullopt;
  // Only a hold can end a burst. After unsent the phase is gathering, so unchanged totals do not
  // stop here and the notice is built again.
  if (phase_ == Phase::holding && total_ == shownTotal_) {
    *this = NoticeBatcher{};  // the burst is over
    return std::nullopt;
  }
  const Notice notice = only_ ? NoticeOf(*only_) : summary();
  shownTotal_ = total_;
  phase_ = Phase::holding;
  holdEnds_ = now + kHold;
  return notice;
}

void NoticeBatcher::shown(std::uint32_t id) { shownId_ = id; }

void NoticeBatcher::unsent(SteadyTime now) {
  if (phase_ == Phase::idle) return;
  phase_ = Phase::gathering;
  // Backdating both times puts due() 500 ms before now, since last_ + kGatherQuiet is the earlier
  // limit, so the next flush acts at once.
  first_ = last_ = now - kGatherAtMost;
}

}  // namespace inspector
