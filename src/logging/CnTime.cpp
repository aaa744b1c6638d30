/*
 * Formats a time_t as GMT text and as local date-time text, with fixed English day and month
 * names, so the output does not depend on the process locale.
 */
#include "logging/CnTime.h"
#include <cstdio>

namespace QX::Logger {

namespace {
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March", "April", "May", "June", "July",
                                   "August", "September", "October", "November", "December"};
} // namespace

std::string GmtTimeText(std::time_t when) {
    std::tm tm{};
    // When gmtime_r cannot convert the time, a fixed text of the same shape is returned.
    if (!gmtime_r(&when, &tm)) return "00:00:00 - (time unavailable) (GMT)";
    char text[96];
    // The modulo keeps each table index in range.
    std::snprintf(text, sizeof text, "%02d:%02d:%02d - %s, %s %02d, %d (GMT)", tm.tm_hour, tm.tm_min,
                  tm.tm_sec, kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12], tm.tm_mday,
                  tm.tm_year + 1900);
    return text;
}

std::string LocalDateTimeText(std::time_t when) {
    std::tm tm{};
    if (!localtime_r(&when, &tm)) return "0000-00-00 00:00:00";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

} // namespace QX::Logger
