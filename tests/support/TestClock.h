// The framework's clock (getLocalTime: every record's time, the file stream's
// day) under a test's control: on a day the test chooses (the real time of
// day), or standing at one time. Header-only: the child writer programs link
// no test support.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

#include "murlog/_sysutil.h"

namespace NTestSupport {
namespace NTestClock_ {

// The chosen day as YYYYMMDD; one word, so every thread sees a whole day.
inline volatile LONG& chosenDay() {
    static volatile LONG day = 0;
    return day;
}

// The real time of day on the chosen day (with its own day of the week).
inline void WINAPI localTimeOnChosenDay(LPSYSTEMTIME time) {
    GetLocalTime(time);
    const LONG day = chosenDay();
    SYSTEMTIME chosen = *time;
    chosen.wYear = static_cast<WORD>(day / 10000);
    chosen.wMonth = static_cast<WORD>(day / 100 % 100);
    chosen.wDay = static_cast<WORD>(day % 100);
    FILETIME asFileTime;
    if (SystemTimeToFileTime(&chosen, &asFileTime)) FileTimeToSystemTime(&asFileTime, &chosen);
    *time = chosen;
}

// The time a CTestClock stands at.
inline SYSTEMTIME& standingTime() {
    static SYSTEMTIME time;
    return time;
}

inline void WINAPI standingClock(LPSYSTEMTIME time) { *time = standingTime(); }

}  // namespace NTestClock_

// From now on the framework's clock reads the given local day.
inline void fixLocalDay(WORD year, WORD month, WORD day) {
    InterlockedExchange(&NTestClock_::chosenDay(), static_cast<LONG>(year) * 10000 + month * 100 + day);
    NMurLogger::NMurSysUtil_::replaceLocalTimeSource(&NTestClock_::localTimeOnChosenDay);
}

// "YYYYMMDD", as the writer programs take it on their command lines; false
// when the text is no such date.
inline bool fixLocalDay(const std::string& yyyymmdd) {
    if (yyyymmdd.size() != 8 || yyyymmdd.find_first_not_of("0123456789") != std::string::npos) return false;
    const long value = atol(yyyymmdd.c_str());
    const WORD month = static_cast<WORD>(value / 100 % 100), day = static_cast<WORD>(value % 100);
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    fixLocalDay(static_cast<WORD>(value / 10000), month, day);
    return true;
}

inline void restoreLocalClock() { NMurLogger::NMurSysUtil_::replaceLocalTimeSource(0); }

// The framework's clock on one day for a scope.
class CFixedDay {
public:
    CFixedDay(WORD year, WORD month, WORD day) { fixLocalDay(year, month, day); }
    ~CFixedDay() { restoreLocalClock(); }
    CFixedDay(const CFixedDay&) = delete;
    CFixedDay& operator=(const CFixedDay&) = delete;
    void moveTo(WORD year, WORD month, WORD day) { fixLocalDay(year, month, day); }
};

// A local time of the given day (noon unless said otherwise), with its day
// of the week as the platform's clock would give it.
inline SYSTEMTIME localTime(WORD year, WORD month, WORD day, WORD hour = 12, WORD minute = 0, WORD second = 0,
                            WORD milliseconds = 0) {
    SYSTEMTIME time = {};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = milliseconds;
    FILETIME asFileTime;
    if (SystemTimeToFileTime(&time, &asFileTime)) FileTimeToSystemTime(&asFileTime, &time);
    return time;
}

// The framework's clock stands at the time given, until set again or the end
// of the scope. A time set while another thread reads the clock may be read
// half-written: set it between the records a test compares.
class CTestClock {
public:
    explicit CTestClock(const SYSTEMTIME& now) {
        set(now);
        NMurLogger::NMurSysUtil_::replaceLocalTimeSource(&NTestClock_::standingClock);
    }
    ~CTestClock() { restoreLocalClock(); }
    CTestClock(const CTestClock&) = delete;
    CTestClock& operator=(const CTestClock&) = delete;
    void set(const SYSTEMTIME& now) { NTestClock_::standingTime() = now; }
};

}  // namespace NTestSupport
