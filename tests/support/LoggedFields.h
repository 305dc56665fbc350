// A line's fields by the log lines' table, for tests that look at what the
// agent logged (a LogCapture's records, a built LogLine).
#pragma once

#include "Pendrel/LogLines.h"

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace testing_support {

/// Field - `line`'s field: its text, "" when the line has none.
inline std::string Field(const platform::LogRecord& line, LogLineField field) {
  return std::string(line.field(LogLineFieldName(field)));
}

/// NumberField - `line`'s field as a number; 0 when the line has none.
inline long long NumberField(const platform::LogRecord& line, LogLineField field) {
  return std::atoll(Field(line, field).c_str());
}

/// EntryOf - The entry that the journal makes of `line`, as the reader takes
/// it: its message and fields, views of `line`.
inline LoggedEntry EntryOf(const platform::LogRecord& line) {
  LoggedEntry entry{.message = line.message};
  for (const LogLineFieldRow& row : kLogLineFields) entry[row.field] = line.field(row.name);
  return entry;
}

/// EntryWith - An entry of `message` and `fields`, the others empty.
inline LoggedEntry EntryWith(std::string_view message,
                             std::initializer_list<std::pair<LogLineField, std::string_view>> fields) {
  LoggedEntry entry{.message = message};
  for (const auto& [field, value] : fields) entry[field] = value;
  return entry;
}

}  // namespace testing_support
