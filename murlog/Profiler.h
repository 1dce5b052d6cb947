// Exception tracer and profiler.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>

namespace NMurLogger {

// Per-function exception-trace scope: writes one FATAL line when an exception
// leaves the function. Three stores and one query on entry; no allocation.
class CExceptionTracer {
public:
    CExceptionTracer(const char* name, int32_t line, bool measure = false)
        : m_name(name), m_line(line), m_uncaughtAtEntry(std::uncaught_exceptions() > 0),
          m_measure(measure), m_start(0) {
        if (measure) m_start = readCounter();
    }
    ~CExceptionTracer() {
        if (!m_uncaughtAtEntry && std::uncaught_exceptions() > 0) reportException();
    }
    CExceptionTracer(const CExceptionTracer&) = delete;
    CExceptionTracer& operator=(const CExceptionTracer&) = delete;

    void Checkpoint(int32_t line) {
        m_line = line;
        if (m_measure) LogPerformance();
    }
    void LogPerformance();

    const char* name() const { return m_name; }
    int32_t line() const { return m_line; }

private:
    static uint64_t readCounter() {
        LARGE_INTEGER value;
        QueryPerformanceCounter(&value);
        return static_cast<uint64_t>(value.QuadPart);
    }
    void reportException() noexcept;

    const char* m_name;
    int32_t m_line;
    bool m_uncaughtAtEntry;
    bool m_measure;
    uint64_t m_start;
};

// Profiler block scope (provisional: counts nothing yet).
class CProfileScope {
public:
    explicit CProfileScope(const char* name) : m_profile(0) {}
    CProfileScope(const CProfileScope&) = delete;
    CProfileScope& operator=(const CProfileScope&) = delete;

private:
    void* m_profile;
};

}  // namespace NMurLogger

// Opens the trace scope of the enclosing function.
#define MURLOG_TRACER(var, name) ::NMurLogger::CExceptionTracer var((name), __LINE__, false)
