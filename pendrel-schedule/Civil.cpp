#include "pendrel-schedule/Civil.h"

#include <cstdio>
#include <cstdlib>

namespace inspector::detail {

using namespace std::chrono;

sys_seconds CivilSeconds(const platform::LocalTimeFields& local) {
  const sys_days day{year{local.year} / month{static_cast<unsigned>(local.month)} /
                     std::chrono::day{static_cast<unsigned>(local.dayOfMonth)}};
  return day + hours{local.hour} + minutes{local.minute} + seconds{local.second};
}

platform::LocalTimeFields LocalFieldsOfCivil(sys_seconds civil, int firstWeekday) {
  const sys_days day = floor<days>(civil);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{civil - day};
  platform::LocalTimeFields local;
  local.year = static_cast<int>(date.year());
  local.month = static_cast<int>(static_cast<unsigned>(date.month()));
  local.dayOfMonth = static_cast<int>(static_cast<unsigned>(date.day()));
  local.hour = static_cast<int>(time.hours().count());
  local.minute = static_cast<int>(time.minutes().count());
  local.second = static_cast<int>(time.seconds().count());
  local.weekday = (static_cast<int>(weekday{day}.c_encoding()) - firstWeekday + 7) % 7 + 1;
  return local;
}

const char* WeekdayName(int cWeekday) {
  static constexpr const char* kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return kNames[((cWeekday % 7) + 7) % 7];
}

int CWeekdayOfTickValue(int value, int firstWeekday) { return (firstWeekday + value) % 7; }

std::string FormatValueList(const std::vector<std::int64_t>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size();) {
    std::size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(values[i]);
    if (j >= i + 2) {
      text += "-" + std::to_string(values[j]);
    } else if (j == i + 1) {
      text += ", " + std::to_string(values[j]);
    }
    i = j + 1;
  }
  return text;
}

std::string FormatDate(const platform::LocalTimeFields& local) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.year, local.month, local.dayOfMonth);
  return text;
}

std::string FormatClock(int hour, int minute) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
  return text;
}

std::string FormatOffset(minutes offset) {
  const long total = static_cast<long>(offset.count());
  char text[48];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", total < 0 ? '-' : '+', std::labs(total) / 60, std::labs(total) % 60);
  return text;
}

}  // namespace inspector::detail
