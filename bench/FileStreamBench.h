// What the file stream benchmarks share: records through a stream, the
// stream's protocol without the framework over the same bytes (with a size
// rotation done by hand when asked), and the two taking turns.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"

namespace NBench {

inline bool writeStreamRecords(NMurLogger::CLogStream_file& stream, int count, const std::string& text,
                               const char* source) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    const std::string line = text + "\r\n";
    bool ok = true;
    for (int i = 0; i < count; ++i)
        ok = stream.write(line, now, "Bench.File", GetCurrentProcessId(), GetCurrentThreadId(), "bench", source, 1,
                          NMurLogger::LOG_INFO, text.c_str(), NMurLogger::CRecordOptions()) &&
             ok;
    return ok;
}

inline HANDLE openAppend(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

// "<name>.000" is the newest backup, as the stream names them.
inline std::string backupFileName(const std::string& name, int number) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%03d", number);
    return name + suffix;
}

// A size rotation by hand, the plain road: the oldest backup goes, the others
// move up by one, the file is copied to .000 and emptied.
inline void rotateBare(HANDLE file, const std::string& name, int count) {
    DeleteFileA(backupFileName(name, count - 1).c_str());
    for (int i = count - 1; i >= 1; --i)
        MoveFileA(backupFileName(name, i - 1).c_str(), backupFileName(name, i).c_str());
    FlushFileBuffers(file);
    CopyFileA(name.c_str(), backupFileName(name, 0).c_str(), FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    SetFilePointerEx(file, zero, NULL, FILE_BEGIN);
    SetEndOfFile(file);
}

// The stream's protocol without the framework: the floor the machine-wide
// lock sets. Each writer (thread or process) opens its own handles, as the
// stream's users do. With a size limit (not 0), a write that takes the file
// past it rotates the file by hand under the same lock.
class CBareWriter {
public:
    CBareWriter(const std::string& name, const char* mutexName, unsigned long long maxSize = 0, int backups = 0)
        : m_name(name),
          m_file(openAppend(name)),
          m_mutex(CreateMutexA(NULL, FALSE, mutexName)),
          m_maxSize(maxSize),
          m_backups(backups) {}

    bool valid() const { return m_file.valid() && m_mutex.get() != NULL; }

    void write(const std::string& bytes, int count) {
        for (int i = 0; i < count; ++i) write(bytes);
    }

    void write(const std::string& bytes) {
        WaitForSingleObject(m_mutex.get(), 10000);
        LARGE_INTEGER zero, end;
        zero.QuadPart = 0;
        end.QuadPart = 0;
        SetFilePointerEx(m_file.get(), zero, &end, FILE_END);
        DWORD written = 0;
        WriteFile(m_file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
        if (m_maxSize != 0 && static_cast<unsigned long long>(end.QuadPart) + written > m_maxSize)
            rotateBare(m_file.get(), m_name, m_backups);
        ReleaseMutex(m_mutex.get());
    }

private:
    std::string m_name;
    NMurLogger::CScopedHandle m_file;
    NMurLogger::CScopedHandle m_mutex;
    unsigned long long m_maxSize;
    int m_backups;
};

// Records/s of a stream and of its bare loop, measured in rounds that take
// turns, so that a noisy spell of the machine falls on both.
struct CComparison {
    double stream;
    double bare;
};

// Seconds of stream and bare summed over rounds; a failed round (0 seconds
// or less) makes that rate 0.
class CRoundSums {
public:
    CRoundSums() : m_stream(0), m_bare(0), m_streamFailed(false), m_bareFailed(false) {}
    void add(bool bare, double seconds) {
        (bare ? m_bare : m_stream) += seconds;
        (bare ? m_bareFailed : m_streamFailed) |= seconds <= 0;
    }
    CComparison rates(int records) const {
        const CComparison rates = {m_streamFailed ? 0 : records / m_stream, m_bareFailed ? 0 : records / m_bare};
        return rates;
    }

private:
    double m_stream;
    double m_bare;
    bool m_streamFailed;
    bool m_bareFailed;
};

// `run(bare, records)` writes that many records one way and answers its
// seconds.
template <typename Run>
CComparison compareInRounds(int records, int rounds, Run run) {
    CRoundSums sums;
    for (int round = 0; round < rounds; ++round) {
        sums.add(false, run(false, records / rounds));
        sums.add(true, run(true, records / rounds));
    }
    return sums.rates(records);
}

}  // namespace NBench
