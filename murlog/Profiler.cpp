// Exception tracer and profiler.
#include "murlog/Profiler.h"

#include <cstring>

#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "Profiler";
MURLOG_DECLARE_FACILITY(s_logger, 13, "Profiler", "Profiler", 16);
MURLOG_DECLARE_FACILITY(s_blockLogger, 14, "MBLK", "Profiler", 17);
MURLOG_DECLARE_FACILITY(s_timingLogger, 15, "Profiler", "Profiler", 18);

const char kLeave[] = "NMurLogger::CThreadProfile::Leave";
const size_t kFrameGrowth = 100;

// Guards the creation of the profiler; made before any module runs code.
NMurLogger::CCriticalSection s_instanceLock __attribute__((init_priority(200)));
boost::shared_ptr<NMurLogger::CProfiler> s_instance;
// The same instance for the lock-free path of GetTlsIndex, set once under the
// lock; the retired mark once the instance is destroyed at exit.
std::atomic<NMurLogger::CProfiler*> s_publishedInstance(NULL);
char s_retiredMark;

NMurLogger::CProfiler* retired() { return reinterpret_cast<NMurLogger::CProfiler*>(&s_retiredMark); }

bool patternMatches(const std::string& pattern, const char* name) {
    return pattern == "*" || strstr(name, pattern.c_str()) != NULL;
}
}  // namespace

namespace NMurLogger {

void CExceptionTracer::LogPerformance() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const uint64_t now = readCounter();
    const uint64_t perMicrosecond = static_cast<uint64_t>(frequency.QuadPart) / 1000 / 1000;
    // A counter slower than 1 MHz would divide by zero: report 0 us then.
    const int32_t microseconds =
        perMicrosecond ? static_cast<int32_t>((now - m_start) / perMicrosecond) : 0;
    MURLOG_LOG(s_timingLogger, LOG_INFO, m_name,
               CLogFormat("%s line %3d %d us") % m_name % m_line % microseconds);
}

void CExceptionTracer::reportException() noexcept {
    try {
        MURLOG_LOG(s_blockLogger, LOG_FATAL, m_name,
                   CLogFormat("Catch Exception in %s after line %d") % m_name % m_line);
    } catch (...) {
    }
}

// ---------------------------------------------------------------- thread profile

CThreadProfile::CThreadProfile(CProfiler& owner)
    : m_frequency(0), m_threadId(GetCurrentThreadId()), m_frames(kFrameGrowth), m_depth(0),
      m_owner(owner), m_settingsChanged(true) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    m_frequency = static_cast<uint64_t>(frequency.QuadPart);
}

void CThreadProfile::refreshSettings() {
    if (!m_settingsChanged.load(std::memory_order_acquire)) return;
    m_settingsChanged = false;
    const uint32_t generation = m_settings.generation;
    // Copied before the statistics lock is taken: never both locks at once.
    m_owner.UpdateProfilerSettings(m_settings);
    if (m_settings.generation != generation) {
        CCriticalSectionLock lock(m_lock);
        m_statistics.clear();
    }
}

// The first entry for the name; with microseconds, the first whose threshold
// the block reached (an entry the block stays below is passed over).
const CProfilerFilterEntry* CThreadProfile::findFilterEntry(const char* name,
                                                            const uint64_t* microseconds) const {
    for (const CProfilerFilterEntry& entry : m_settings.filterEntries) {
        if (!patternMatches(entry.pattern, name)) continue;
        if (microseconds && *microseconds < static_cast<uint64_t>(entry.threshold) * 1000) continue;
        return &entry;
    }
    return NULL;
}

void CThreadProfile::Enter(const char* name) {
    refreshSettings();
    if (m_depth == m_frames.size()) m_frames.resize(m_depth + kFrameGrowth);
    CFrame& frame = m_frames[m_depth++];
    frame.name = name;
    frame.startTick = GetTickCount();
    if (!m_settings.timing && !m_settings.filter) return;
    frame.start = readCounter();
    frame.children = 0;
    if (!m_settings.filter) return;
    const CProfilerFilterEntry* entry = findFilterEntry(name, NULL);
    if (entry && entry->report)
        for (const boost::shared_ptr<IProfilerListener>& listener : m_settings.listeners) listener->OnEnter(name);
}

void CThreadProfile::Leave() {
    refreshSettings();
    if (m_depth == 0) return;
    const CFrame& frame = m_frames[--m_depth];
    uint64_t elapsed = 0;
    {
        CCriticalSectionLock lock(m_lock);
        CStatisticsMap::iterator found = m_statistics.find(frame.name);
        if (found == m_statistics.end()) {
            const CStatistics fresh = {m_threadId, 0, 0, 0, 0};
            found = m_statistics.insert(std::make_pair(frame.name, fresh)).first;
        }
        CStatistics& statistics = found->second;
        ++statistics.calls;
        statistics.ticks += GetTickCount() - frame.startTick;
        if (!m_settings.timing && !m_settings.filter) return;
        elapsed = readCounter() - frame.start;
        if (m_depth > 0) m_frames[m_depth - 1].children += elapsed;
        statistics.elapsed += elapsed;
        statistics.children += frame.children;
    }
    if (m_settings.filter) reportLeave(frame.name, elapsed);
}

void CThreadProfile::reportLeave(const char* name, uint64_t elapsed) {
    const uint64_t microseconds =
        static_cast<uint64_t>(static_cast<double>(elapsed) * 1000000.0 / static_cast<double>(m_frequency));
    const CProfilerFilterEntry* entry = findFilterEntry(name, &microseconds);
    if (!entry || !entry->report) return;
    MURLOG_LOG(s_timingLogger, LOG_INFO, kLeave,
               CLogFormat("%5dus took in %s") % static_cast<int>(microseconds) % name);
    for (const boost::shared_ptr<IProfilerListener>& listener : m_settings.listeners) listener->OnLeave();
}

CThreadProfile::CStatisticsMap CThreadProfile::statistics() const {
    CCriticalSectionLock lock(m_lock);
    return m_statistics;
}

// ---------------------------------------------------------------- profiler

CProfiler::CProfiler() : m_tlsIndex(TlsAlloc()) {}

// Destroyed at exit: later scopes (destructors of other statics) find no profiler.
CProfiler::~CProfiler() {
    {
        CCriticalSectionLock lock(s_instanceLock);
        CProfiler* self = this;
        s_publishedInstance.compare_exchange_strong(self, retired(), std::memory_order_acq_rel);
    }
    Terminate();
}

boost::shared_ptr<CProfiler> CProfiler::Instance() {
    CCriticalSectionLock lock(s_instanceLock);
    // The static owner is gone too: never read it again.
    if (s_publishedInstance.load(std::memory_order_acquire) == retired()) return boost::shared_ptr<CProfiler>();
    if (!s_instance) {
        s_instance.reset(new CProfiler());
        s_publishedInstance.store(s_instance.get(), std::memory_order_release);
    }
    return s_instance;
}

DWORD CProfiler::GetTlsIndex() {
    CProfiler* profiler = s_publishedInstance.load(std::memory_order_acquire);
    if (!profiler) profiler = Instance().get();
    if (!profiler || profiler == retired()) return TLS_OUT_OF_INDEXES;
    return profiler->m_tlsIndex.load(std::memory_order_acquire);
}

boost::shared_ptr<CThreadProfile> CProfiler::CreateThreadProfile() {
    DWORD index;
    {
        CCriticalSectionLock lock(m_lock);
        index = m_tlsIndex;
    }
    if (index == TLS_OUT_OF_INDEXES) return boost::shared_ptr<CThreadProfile>();
    boost::shared_ptr<CThreadProfile> profile(new CThreadProfile(*this));
    TlsSetValue(index, profile.get());
    CCriticalSectionLock lock(m_lock);
    std::pair<CThreadProfiles::iterator, bool> inserted =
        m_threadProfiles.insert(std::make_pair(profile->threadId(), profile));
    if (!inserted.second) {
        // The id belonged to a thread that has ended. Its profile is retired,
        // not kept in place: the map must own the profile this thread's slot
        // now names, or the slot would point at freed memory.
        m_retiredProfiles[profile->threadId()] = inserted.first->second;
        inserted.first->second = profile;
    }
    return profile;
}

void CProfiler::UpdateProfilerSettings(CProfilerSettings& settings) {
    CCriticalSectionLock lock(m_lock);
    settings = m_settings;
}

void CProfiler::Terminate() {
    CCriticalSectionLock lock(m_lock);
    const DWORD index = m_tlsIndex;
    if (index == TLS_OUT_OF_INDEXES) return;
    // Threads may still hold the addresses of these profiles: they stay alive
    // until the profiler dies.
    m_retiredProfiles.swap(m_threadProfiles);
    m_threadProfiles.clear();
    TlsFree(index);
    m_tlsIndex = TLS_OUT_OF_INDEXES;
}

void CProfiler::SetProfilerSettings(const CProfilerSettings& settings) {
    CCriticalSectionLock lock(m_lock);
    const uint32_t generation = m_settings.generation + 1;
    m_settings = settings;
    m_settings.generation = generation;
    for (CThreadProfiles::value_type& entry : m_threadProfiles) entry.second->markSettingsChanged();
}

boost::shared_ptr<CThreadProfile> CProfiler::threadProfile(DWORD threadId) {
    CCriticalSectionLock lock(m_lock);
    CThreadProfiles::const_iterator found = m_threadProfiles.find(threadId);
    return found == m_threadProfiles.end() ? boost::shared_ptr<CThreadProfile>() : found->second;
}

// ---------------------------------------------------------------- block scope

CThreadProfile* CProfileScope::createThreadProfile() {
    // The profiler's map keeps the profile; the scope holds its address only.
    const boost::shared_ptr<CProfiler> profiler = CProfiler::Instance();
    return profiler ? profiler->CreateThreadProfile().get() : NULL;
}

}  // namespace NMurLogger
