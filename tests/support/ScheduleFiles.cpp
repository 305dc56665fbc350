/*
 * Builds schedule property lists as XML text and keeps the files under the product data folder.
 * ScheduleXml assembles the root dictionary, passing values through XmlString, and PlistXml adds
 * the frame; WriteSchedule stores whatever text it is handed, so a test can also write a broken
 * schedule.
 */
#include "tests/support/ScheduleFiles.h"

#include <filesystem>
#include <fstream>

namespace testing_support {

std::string XmlString(const std::string& text) {
  std::string out = "<string>";
  // Reading the input while appending to a separate string means an ampersand written as part of
  // an escape is not escaped again.
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out + "</string>";
}

std::string PlistXml(const std::string& rootValueXml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         rootValueXml + "\n</plist>\n";
}

std::string ScheduleXml(const std::vector<JobEntry>& jobs,
                        const std::optional<std::vector<std::pair<std::string, std::string>>>& oci) {
  std::string xml = "<dict><key>Jobs</key><dict>\n";
  for (const JobEntry& job : jobs) {
    xml += "<key>" + job.name + "</key><dict>";
    if (job.time) xml += "<key>time</key>" + XmlString(*job.time);
    // An unset command leaves the key out, while an empty one still writes an empty array, so
    // tests can produce either case; time and oci are left out the same way when unset.
    if (job.command) {
      xml += "<key>command</key><array>";
      for (const std::string& argument : *job.command) xml += XmlString(argument);
      xml += "</array>";
    }
    xml += "</dict>\n";
  }
  xml += "</dict>";
  if (oci) {
    xml += "<key>oci</key><dict>";
    for (const auto& [name, value] : *oci) xml += "<key>" + name + "</key>" + XmlString(value);
    xml += "</dict>";
  }
  return PlistXml(xml + "</dict>");
}

std::string ProductDataFolder(const std::string& dataHome) {
  return dataHome + "/Quorvex/Dorvane CC/Dorvane for PostgreSQL";
}

void WriteSchedule(const std::string& dataHome, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(ProductDataFolder(dataHome), ec);
  std::ofstream(ProductDataFolder(dataHome) + "/schedule.plist", std::ios::binary | std::ios::trunc) << content;
}

void ForgetLastAgent(const std::string& dataHome) {
  std::error_code ec;
  // A record that does not exist is no error, so this may run before any agent has.
  std::filesystem::remove(ProductDataFolder(dataHome) + "/com.kelvra.DorvanePG12.Pendrel.evaluated", ec);
}

}  // namespace testing_support

#include "tests/support/FakeSystem.h"

#include <ctime>

namespace testing_support {

platform::Instant UtcInstant(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. timegm reads the
  // fields as UTC whatever TZ is set, and carries excess over: minute 60 is the next hour.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::string EveryMinute(const std::string& argument) {
  return ScheduleXml({{"job", "* * * * *", std::vector<std::string>{argument}}});
}

}  // namespace testing_support
