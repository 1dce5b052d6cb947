// Exception tracer and profiler.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "murlog/ScopedHandle.h"

namespace NMurLogger {

// The performance counter, for the tracer's and the profiler's times.
inline uint64_t readCounter() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return static_cast<uint64_t>(value.QuadPart);
}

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
    void reportException() noexcept;

    const char* m_name;
    int32_t m_line;
    bool m_uncaughtAtEntry;
    bool m_measure;
    uint64_t m_start;
};

// Receives the blocks a filter entry reports.
class IProfilerListener {
public:
    virtual ~IProfilerListener() {}
    virtual void OnEnter(const char* name) = 0;
    virtual void OnLeave() = 0;
};

struct CProfilerFilterEntry {
    std::string pattern;  // "*", or a text that must occur in the block name
    uint32_t threshold;   // milliseconds
    bool report;
};

struct CProfilerSettings {
    CProfilerSettings() : timing(false), generation(0), filter(false) {}

    bool timing;
    uint32_t generation;  // a thread that sees a new generation clears its statistics
    bool filter;          // implies timing
    std::vector<CProfilerFilterEntry> filterEntries;
    std::vector<boost::shared_ptr<IProfilerListener> > listeners;
};

class CProfiler;

// The block stack and per-block statistics of one thread.
class CThreadProfile : boost::noncopyable {
public:
    struct CFrame {
        const char* name;
        uint64_t start;
        uint64_t children;
        uint32_t startTick;
    };
    struct CStatistics {
        uint32_t threadId;
        uint32_t calls;
        uint32_t ticks;
        uint64_t elapsed;
        uint64_t children;
    };
    // Keyed by the address of the block name, never by its characters.
    typedef std::map<const char*, CStatistics> CStatisticsMap;

    explicit CThreadProfile(CProfiler& owner);

    void Enter(const char* name);
    void Leave();

    // A consistent copy, taken under the profile's lock.
    CStatisticsMap statistics() const;
    DWORD threadId() const { return m_threadId; }
    uint32_t depth() const { return m_depth; }
    size_t frameCount() const { return m_frames.size(); }
    void markSettingsChanged() { m_settingsChanged = true; }

private:
    void refreshSettings();
    const CProfilerFilterEntry* findFilterEntry(const char* name, const uint64_t* microseconds) const;
    void reportLeave(const char* name, uint64_t elapsed);

    uint64_t m_frequency;
    DWORD m_threadId;
    std::vector<CFrame> m_frames;
    uint32_t m_depth;
    mutable CCriticalSection m_lock;
    CStatisticsMap m_statistics;
    CProfiler& m_owner;
    std::atomic<bool> m_settingsChanged;
    CProfilerSettings m_settings;
};

// The process-wide profiler: the TLS slot of the thread profiles and the settings.
class CProfiler : boost::noncopyable {
public:
    // Created on first use; empty once the instance was destroyed at exit.
    static boost::shared_ptr<CProfiler> Instance();
    // The TLS index of the instance (created on first use); TLS_OUT_OF_INDEXES for none.
    static DWORD GetTlsIndex();
    virtual ~CProfiler();

    boost::shared_ptr<CThreadProfile> CreateThreadProfile();
    void UpdateProfilerSettings(CProfilerSettings& settings);
    void Terminate();

    // For tests and tools (the program itself never changes the settings):
    // takes the given settings under a new generation, so statistics restart,
    // and makes every thread copy them at its next Enter or Leave.
    void SetProfilerSettings(const CProfilerSettings& settings);
    // The live profile of a thread, or empty.
    boost::shared_ptr<CThreadProfile> threadProfile(DWORD threadId);

private:
    typedef std::map<DWORD, boost::shared_ptr<CThreadProfile> > CThreadProfiles;

    CProfiler();

    std::atomic<DWORD> m_tlsIndex;
    CCriticalSection m_lock;
    CThreadProfiles m_threadProfiles;
    CThreadProfiles m_retiredProfiles;
    CProfilerSettings m_settings;
};

// One profiled block: one TLS read and no lock on entry.
class CProfileScope {
public:
    explicit CProfileScope(const char* name) : m_profile(NULL) {
        const DWORD index = CProfiler::GetTlsIndex();
        if (index == TLS_OUT_OF_INDEXES) return;
        CThreadProfile* profile = static_cast<CThreadProfile*>(TlsGetValue(index));
        if (!profile) profile = createThreadProfile();
        if (!profile) return;
        m_profile = profile;
        profile->Enter(name);
    }
    ~CProfileScope() {
        if (m_profile) m_profile->Leave();
    }
    CProfileScope(const CProfileScope&) = delete;
    CProfileScope& operator=(const CProfileScope&) = delete;

private:
    static CThreadProfile* createThreadProfile();

    CThreadProfile* m_profile;
};

}  // namespace NMurLogger

// Opens the trace scope of the enclosing function.
#define MURLOG_TRACER(var, name) ::NMurLogger::CExceptionTracer var((name), __LINE__, false)
