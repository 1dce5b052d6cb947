// Fixes the day of the framework's clock (getLocalTime) for tests, so that
// day rotation follows days the test chooses instead of the real calendar.
// Header-only: the child writer programs link no test support.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

#include "murlog/_sysutil.h"

namespace NTestSupport {
namespace NFixedDay_ {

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

}  // namespace NFixedDay_

// From now on the framework's clock reads the given local day.
inline void fixLocalDay(WORD year, WORD month, WORD day) {
    InterlockedExchange(&NFixedDay_::chosenDay(), static_cast<LONG>(year) * 10000 + month * 100 + day);
    NMurLogger::NMurSysUtil_::replaceLocalTimeSource(&NFixedDay_::localTimeOnChosenDay);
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

}  // namespace NTestSupport
