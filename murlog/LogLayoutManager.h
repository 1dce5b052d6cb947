// Layout of a log line: the layout manager of a stream group.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "murlog/MurLog.h"

namespace NMurLogger {

// Holds what decides the look of a log line: a threshold level and one switch per field, kept in a
// base class that plug-ins can extend. The base stores these settings but formats nothing; the
// derived class replaces only the formatting step. Presets and single switches write the same
// array, so a later call overrides an earlier one.
class CLogStream;

enum ELayoutFlag {
    LAYOUT_DATE = 0,
    LAYOUT_TIME = 1,
    LAYOUT_PID = 2,
    LAYOUT_FACILITY = 3,
    LAYOUT_FUNCTION = 4,
    LAYOUT_LINENUM = 5,
    LAYOUT_MESSAGE = 6,
    // One more than the last index. It sizes the flags array and bounds the index checks, so a new
    // field needs a number below it.
    LAYOUT_FLAG_COUNT = 7
};

// Not abstract: plug-in layout managers derive from it. Its virtual operations
// are defined here, inline, so a plug-in library built against this header
// carries everything it needs.
class CLogLayoutManager {
public:
    // A new manager starts at LOG_DISABLED with every field off, so it selects nothing until it is
    // set up.
    CLogLayoutManager() : level(LOG_DISABLED) {
        for (int i = 0; i < LAYOUT_FLAG_COUNT; ++i) flags[i] = false;
    }
    virtual ~CLogLayoutManager() {}
    virtual int32_t getLevel() const { return level; }
    virtual void setLevel(int32_t newLevel) { level = newLevel; }
    // The base leaves line as it came and returns 0. A stream that is then handed an empty line
    // falls back to its fixed layout.
    virtual size_t format(std::string& line, SYSTEMTIME time, const char* fullName, DWORD processId,
                          DWORD threadId, const char* function, const char* file, int32_t lineNumber,
                          int32_t recordLevel, const char* text, const CRecordOptions& options) {
        return 0;
    }
    virtual void setFlag(int index) {
        // The index is a plain int, so both ends are checked: -1 or 7 changes nothing instead of
        // writing outside the array.
        if (index >= 0 && index < LAYOUT_FLAG_COUNT) flags[index] = true;
    }
    virtual void clearFlag(int index) {
        if (index >= 0 && index < LAYOUT_FLAG_COUNT) flags[index] = false;
    }
    // Sets all seven flags, so no earlier choice survives. Kind 1 leaves out the date, kind 2
    // leaves out the message, and any other value keeps both.
    virtual void applyPreset(int kind) {
        flags[LAYOUT_TIME] = flags[LAYOUT_PID] = flags[LAYOUT_FACILITY] = true;
        flags[LAYOUT_FUNCTION] = flags[LAYOUT_LINENUM] = false;
        flags[LAYOUT_DATE] = kind != 1;
        flags[LAYOUT_MESSAGE] = kind != 2;
    }

    // Sets flags and threshold and resolves the stream names (not virtual).
    std::vector<boost::shared_ptr<CLogStream> > configure(const std::string& streamSpec,
                                                          const std::string& layoutSpec,
                                                          int32_t newLevel, const char* function,
                                                          const char* file, int32_t line);

    int32_t level;
    bool flags[LAYOUT_FLAG_COUNT];
};

class CLogLayoutManagerImpl : public CLogLayoutManager {
public:
    CLogLayoutManagerImpl();
    size_t format(std::string& line, SYSTEMTIME time, const char* fullName, DWORD processId,
                  DWORD threadId, const char* function, const char* file, int32_t lineNumber,
                  int32_t recordLevel, const char* text, const CRecordOptions& options) override;
};

size_t formatFixedLineWithDate(std::string& line, SYSTEMTIME time, const char* fullName,
                               DWORD processId, DWORD threadId, int32_t level, const char* text);
size_t formatFixedLineWithoutDate(std::string& line, SYSTEMTIME time, const char* fullName,
                                  DWORD processId, DWORD threadId, int32_t level, const char* text);

}  // namespace NMurLogger
