// The inspector's outputs: text for people, JSON for scripts.
#pragma once

#include "pendrel-schedule/ScheduleReport.h"
#include "pendrel-schedule/Week.h"
#include "platform/Clock.h"

#include <ostream>

namespace inspector {

/// FormatOverview - One line per job: NAME, NEXT, LEFT, LAST, COMMAND, each
/// line within `columns` where that leaves NAME and COMMAND 12 and 16
/// columns (both cut with "...", COMMAND at its start).
void FormatOverview(std::ostream& out, const ScheduleReport& report, platform::Instant now, int columns);

/// FormatWeek - The week as a table, hours down and days across.
void FormatWeek(std::ostream& out, const WeekReport& week);
void FormatWeekJson(std::ostream& out, const WeekReport& week);

/// FormatText - The report for people. LC_TIME does not change it. A
/// warning wider than `columns` (0: no limit) goes on below, under its
/// words; paths and commands stay whole, to be copied.
void FormatText(std::ostream& out, const ScheduleReport& report, int columns = 0);
void FormatText(std::ostream& out, const JobReport& job, int columns = 0);

/// FormatJson - The same as one JSON object.
void FormatJson(std::ostream& out, const ScheduleReport& report);
void FormatJson(std::ostream& out, const JobReport& job);

/// FormatUnreadableJson - The document of `view` ("schedule", "history",
/// "week") for a file that cannot be read: version, view, file, the
/// "unreadable" warning and an empty jobs (days for the week).
void FormatUnreadableJson(std::ostream& out, std::string_view view, const std::string& file, const Warning& why);

}  // namespace inspector
