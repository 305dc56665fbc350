// The history for people and for scripts.
#pragma once

#include "pendrel-schedule/History.h"
#include "platform/Clock.h"

#include <cstddef>
#include <ostream>
#include <string>

namespace inspector {

/// FormatHistory - Per job a line of totals, then its runs, the last
/// kShownRuns of them (the JSON holds them all); a line wider than
/// `columns` (0: no limit) goes on in lines below, under its words.
void FormatHistory(std::ostream& out, const HistoryReport& report, std::size_t columns = 0);
inline constexpr std::size_t kShownRuns = 20;

/// FormatHistoryJson - The same as one JSON object, every run in full.
void FormatHistoryJson(std::ostream& out, const HistoryReport& report);

}  // namespace inspector
