// Helpers of the virtual-machine probe tests: COM on the test thread, log
// capture by facility, probe hooks installed for one scope.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "murlog/MurLog.h"
#include "sysutil/ProbeHooks.h"
#include "tests/support/TestSupport.h"

namespace NTestSupport {

// COM as the launcher sets it up: a single-threaded apartment on the test
// thread and the process-wide security defaults.
class CComEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED)));
        const HRESULT security = CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                      RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE, NULL);
        ASSERT_TRUE(SUCCEEDED(security) || security == RPC_E_TOO_LATE);
    }
    void TearDown() override { CoUninitialize(); }
};

inline const char* levelName(int32_t level) {
    switch (level) {
    case NMurLogger::LOG_FATAL: return "FATAL";
    case NMurLogger::LOG_ERROR: return "ERROR";
    case NMurLogger::LOG_WARN: return "WARN";
    case NMurLogger::LOG_INFO: return "INFO";
    case NMurLogger::LOG_DEBUG: return "DEBUG";
    default: return "?";
    }
}

// Records everything the named facilities log, at every level up to DEBUG.
class CLogCapture {
public:
    explicit CLogCapture(std::initializer_list<const char*> facilities)
        : m_stream(boost::make_shared<CRecordingStream>()) {
        for (const char* facility : facilities)
            attachTestGroup(NMurLogger::getFacilityLogger(facility, "", "test", 1, "", "", ""), m_stream,
                            NMurLogger::LOG_DEBUG);
    }
    std::vector<CRecord> records() { return m_stream->records(); }
    void clear() { m_stream->clear(); }

    // "LEVEL message" per record; the source line inside a check message
    // (which must be the record's own line) reads "#".
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        for (const CRecord& record : records()) {
            std::string message = record.message;
            const std::string line = ":" + std::to_string(record.sourceLine) + " ";
            const size_t at = message.find(line);
            if (at != std::string::npos && message.compare(0, at, record.function) == 0)
                message.replace(at, line.size(), ":# ");
            result.push_back(std::string(levelName(record.level)) + " " + message);
        }
        return result;
    }
    // Function names of the records in order, a run of equal names shown once.
    std::vector<std::string> functions() {
        std::vector<std::string> result;
        for (const CRecord& record : records())
            if (result.empty() || result.back() != record.function) result.push_back(record.function);
        return result;
    }

private:
    boost::shared_ptr<CRecordingStream> m_stream;
};

// Installs probe hooks for the life of the object.
class CHooksScope {
public:
    explicit CHooksScope(const NMurSysUtil::CProbeHooks& hooks) : m_hooks(hooks) {
        NMurSysUtil::setProbeHooks(&m_hooks);
    }
    ~CHooksScope() { NMurSysUtil::setProbeHooks(NULL); }
    CHooksScope(const CHooksScope&) = delete;
    CHooksScope& operator=(const CHooksScope&) = delete;

private:
    NMurSysUtil::CProbeHooks m_hooks;
};

}  // namespace NTestSupport
