// Writing schedule files for tests, in the XML form of property lists.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct JobEntry {
  std::string name;
  std::optional<std::string> time;
  std::optional<std::vector<std::string>> command;
};

/// The XML text of a string, escaped.
std::string XmlString(const std::string& text);

/// A schedule's XML: root dictionary with "Jobs" and, when given, "oci".
std::string ScheduleXml(const std::vector<JobEntry>& jobs,
                        const std::optional<std::vector<std::pair<std::string, std::string>>>& oci = std::nullopt);

/// Wraps raw XML of the root value in the property-list header and trailer.
std::string PlistXml(const std::string& rootValueXml);

/// The product data folder under a temporary home's data folder, for the
/// PostgreSQL build: <dataHome>/Quorvex/Dorvane CC/Dorvane for PostgreSQL.
std::string ProductDataFolder(const std::string& dataHome);

/// Writes `content` to <ProductDataFolder>/schedule.plist, creating folders.
void WriteSchedule(const std::string& dataHome, const std::string& content);

/// ForgetLastAgent - Removes the schedule's record of the last evaluated
/// minute: the next agent started in this minute evaluates it again, as on
/// a fresh install.
void ForgetLastAgent(const std::string& dataHome);

/// A schedule of one job due at every minute, started with `argument`.
std::string EveryMinute(const std::string& argument);

}  // namespace testing_support
