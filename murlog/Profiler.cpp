// Exception tracer and profiler.
#include "murlog/Profiler.h"

#include "murlog/MurLog.h"

namespace {
const char s_murlogSourceFile[] = "Profiler";
MURLOG_DECLARE_FACILITY(s_logger, 13, "Profiler", "Profiler", 16);
MURLOG_DECLARE_FACILITY(s_blockLogger, 14, "MBLK", "Profiler", 17);
MURLOG_DECLARE_FACILITY(s_timingLogger, 15, "Profiler", "Profiler", 18);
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

}  // namespace NMurLogger
