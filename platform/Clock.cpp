#include "platform/Clock.h"

#include "platform/Files.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <langinfo.h>
#include <locale.h>
#include <time.h>

namespace platform {

namespace {

constexpr int kSunday = 0;

#ifdef __GLIBC__

/// Frees a locale_t when it goes out of scope.
class LocaleHandle {
public:
  explicit LocaleHandle(locale_t locale) : locale_(locale) {}
  LocaleHandle(const LocaleHandle&) = delete;
  LocaleHandle& operator=(const LocaleHandle&) = delete;
  ~LocaleHandle() {
    if (locale_ != locale_t{}) ::freelocale(locale_);
  }
  locale_t get() const { return locale_; }
  explicit operator bool() const { return locale_ != locale_t{}; }

private:
  locale_t locale_;
};

/// The day of week (0 Sunday) of a date written as the number yyyymmdd, or
/// Sunday when the number is no valid date.
int weekdayOfDateNumber(unsigned int yyyymmdd) {
  using namespace std::chrono;
  const year_month_day date{year{static_cast<int>(yyyymmdd / 10000)},
                            month{static_cast<unsigned>(yyyymmdd / 100 % 100)},
                            day{static_cast<unsigned>(yyyymmdd % 100)}};
  if (!date.ok()) return kSunday;
  return static_cast<int>(weekday{sys_days{date}}.c_encoding());
}

/// glibc keeps the first weekday as two items: a reference date (a word,
/// handed out through the pointer that nl_langinfo returns) and a 1-based
/// offset from that date's weekday (one byte). Neither alone is enough:
/// en_US and de_DE share the date 19971130 (a Sunday) and differ in the
/// offset, while other locales use a Monday as the date.
int firstWeekdayOf(locale_t locale) {
  // The same union as glibc's own locale data, so the word reads back on
  // either byte order.
  union {
    const char* string;
    unsigned int word;
  } week1stDay{};
  week1stDay.string = ::nl_langinfo_l(_NL_TIME_WEEK_1STDAY, locale);
  const int referenceDay = weekdayOfDateNumber(week1stDay.word);

  const char* firstWeekday = ::nl_langinfo_l(_NL_TIME_FIRST_WEEKDAY, locale);
  int offset = firstWeekday != nullptr ? static_cast<unsigned char>(firstWeekday[0]) : 1;
  if (offset < 1 || offset > 7) offset = 1;
  return (referenceDay + offset - 1) % 7;
}

/// The variables that newlocale reads for LC_TIME, set or not, as one text.
std::string localeVariables() {
  std::string text;
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG", "LOCPATH"}) {
    const char* value = std::getenv(name);
    text += value != nullptr ? '=' : '-';
    if (value != nullptr) text += value;
    text += '\0';
  }
  return text;
}

#endif  // __GLIBC__

}  // namespace

Instant now() { return std::chrono::system_clock::now(); }

namespace {

std::chrono::nanoseconds readClock(clockid_t clock) {
  timespec time{};
  // Neither clock can fail on a system that has it.
  (void)::clock_gettime(clock, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds monotonicNow() { return readClock(CLOCK_MONOTONIC); }

std::chrono::nanoseconds bootTimeNow() {
#ifdef CLOCK_BOOTTIME
  return readClock(CLOCK_BOOTTIME);
#else
  return monotonicNow();
#endif
}

std::string bootIdentity() {
  Result<std::string> text = readFile("/proc/sys/kernel/random/boot_id", 64);
  if (!text) return {};
  std::string digits;
  for (const char c : *text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) digits += c;
    else if (c != '-' && c != '\n') return {};
  return digits.size() == 32 ? digits : std::string();
}

int localeFirstWeekday() {
#ifdef __GLIBC__
  // newlocale with "" resolves LC_TIME from the environment as POSIX does
  // (LC_ALL, LC_TIME, LANG) and finds the data through LOCPATH; the process's
  // global locale (setlocale) is neither read nor changed. Loading the data
  // takes some 150 us, the kept answer 0.2 us (bench/ClockBench.cpp); twice
  // a tick, loading would be several times a 10-job tick's own work, so the
  // answer is kept for as long as those variables stay as they were: a
  // changed environment is still seen at the next call. A locale that could not be
  // loaded is asked for again, so that one installed later counts.
  thread_local std::string resolvedFrom;
  thread_local std::optional<int> resolved;
  std::string variables = localeVariables();
  if (resolved && variables == resolvedFrom) return *resolved;
  const LocaleHandle locale(::newlocale(LC_TIME_MASK, "", locale_t{}));
  if (!locale) return kSunday;
  resolved = firstWeekdayOf(locale.get());
  resolvedFrom = std::move(variables);
  return *resolved;
#else
  // FIXME: other C libraries keep no first weekday in their locale data.
  return kSunday;
#endif
}

std::optional<int> localeFirstWeekdayOf(const std::string& localeName) {
  if (localeName.empty()) return std::nullopt;
#ifdef __GLIBC__
  const LocaleHandle locale(::newlocale(LC_TIME_MASK, localeName.c_str(), locale_t{}));
  if (!locale) return std::nullopt;
  return firstWeekdayOf(locale.get());
#else
  return kSunday;
#endif
}

LocalTimeFields localTimeFields(Instant instant) {
  // glibc's localtime_r, unlike localtime, need not look at TZ again; tzset
  // makes a changed TZ (or /etc/localtime) count from this call on.
  ::tzset();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(instant);
  const std::time_t time = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm local{};
  LocalTimeFields fields;
  if (::localtime_r(&time, &local) == nullptr) return fields;

  fields.second = local.tm_sec;
  fields.minute = local.tm_min;
  fields.hour = local.tm_hour;
  fields.dayOfMonth = local.tm_mday;
  fields.month = local.tm_mon + 1;
  fields.year = local.tm_year + 1900;
  fields.weekday = (local.tm_wday - localeFirstWeekday() + 7) % 7 + 1;
  fields.utcOffset = static_cast<int>(local.tm_gmtoff);
  return fields;
}

}  // namespace platform
