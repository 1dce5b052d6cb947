// Shared helpers of the test programs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "murlog/LogLayoutManager.h"
#include "murlog/LogStream.h"
#include "murlog/MurLog.h"
#include "murlog/ScopedHandle.h"

namespace NTestSupport {

// One record as a stream received it.
struct CRecord {
    std::string line;
    std::string facility;
    std::string function;
    std::string file;
    int32_t sourceLine;
    int32_t level;
    std::string message;
    SYSTEMTIME time;
    DWORD processId;
    DWORD threadId;
};

// A stream that keeps what it is handed (thread-safe).
class CRecordingStream : public NMurLogger::CLogStream {
public:
    explicit CRecordingStream(bool result = true);
    ~CRecordingStream() override;
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const NMurLogger::CRecordOptions& options) override;
    std::vector<CRecord> records();
    std::vector<std::string> messages();
    void clear();

private:
    CRITICAL_SECTION m_lock;
    std::vector<CRecord> m_records;
    bool m_result;
};

// A layout with a fixed threshold that writes "<LEVEL> <facility>: <text>".
class CTestLayout : public NMurLogger::CLogLayoutManager {
public:
    explicit CTestLayout(int32_t threshold) { level = threshold; }
    size_t format(std::string& line, SYSTEMTIME time, const char* fullName, DWORD processId,
                  DWORD threadId, const char* function, const char* file, int32_t lineNumber,
                  int32_t recordLevel, const char* text,
                  const NMurLogger::CRecordOptions& options) override;
};

// Attaches a test stream group to a registered logger (replacing its groups
// when `replace`); returns the logger as its implementation class.
NMurLogger::CLoggerImpl* attachTestGroup(NMurLogger::CLogger* logger,
                                         const boost::shared_ptr<NMurLogger::CLogStream>& stream,
                                         int32_t threshold, bool replace = true);

// A fresh folder below the system temporary folder, removed on destruction.
class CTempDir {
public:
    CTempDir();
    // A fresh folder below `parent` (a file system of the test's choosing).
    explicit CTempDir(const std::string& parent);
    ~CTempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "\\" + name; }

private:
    std::string m_path;
};

// Creates folders below `base` until the deepest one's path is `length`
// characters long (when that is at least two more than base's); returns it.
std::string makeFolderOfLength(const std::string& base, size_t length);

void writeFile(const std::string& path, const std::string& content);
// The file's size in bytes; 0 when it cannot be read.
uint64_t fileSize(const std::string& path);
bool endsWith(const std::string& text, const std::string& tail);
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
bool copyFile(const std::string& from, const std::string& to);
// Copies a program and its PDB (kept under its own name, which the image
// records) into the copy's folder, so that the copy's call stacks name
// functions and lines; false when either is missing.
bool copyProgram(const std::string& from, const std::string& to);

// Moves the file's last write to noon of the given local day, as if it had
// last been written then; false when the file or its time cannot be set.
bool setLastWriteDay(const std::string& path, WORD year, WORD month, WORD day);

// The Windows name of a host (Linux) path, through Wine's Z: drive; for the
// build's own files, whose paths CMake hands to the tests.
std::string windowsPath(const std::string& hostPath);

// Full path of the running test program and its folder.
std::string selfPath();
std::string selfDirectory();

// `milliseconds` times ORVELLO_TEST_TIME_FACTOR (a whole number; 1 when unset
// or not a number): the 32-bit stage's emulated machine runs programs several
// times slower than the machines the tests' limits were set on. The limits of
// runProcess are stretched by it.
DWORD timeLimit(DWORD milliseconds);

// Runs a program and returns its full 32-bit exit code (or ~0u on failure to
// start, or on time-out after `timeoutMs`). `environment` entries are added to
// (or replace) this process's environment; an empty value removes one, and a
// name written "+NAME" keeps even an empty value.
struct CProcessResult {
    bool started;
    bool timedOut;
    DWORD exitCode;
};
CProcessResult runProcess(const std::string& commandLine, const std::string& workingDirectory,
                          const std::map<std::string, std::string>& environment,
                          DWORD timeoutMs = 60000);

// A child process the test keeps, to wait for or kill; one still running at
// the end of the scope is killed.
class CChildProcess {
public:
    CChildProcess(const std::string& commandLine, const std::string& workingDirectory);
    ~CChildProcess() { kill(); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;
    bool started() const { return m_process.valid(); }
    bool running() const;
    // The exit code, or ~0u when it did not end in time (it then keeps running).
    DWORD wait(DWORD timeoutMs);
    // Ends a running child with exit code 99 and waits up to 10 s for it.
    void kill();

private:
    NMurLogger::CScopedHandle m_process;
};

// A child process with standard output and error redirected to the files
// "stdout.txt" and "stderr.txt" of `outputDirectory`; `environment` as for
// runProcess.
class CCapturedProcess {
public:
    CCapturedProcess(const std::string& commandLine, const std::string& outputDirectory,
                     const std::map<std::string, std::string>& environment = {});
    bool started() const { return m_process.valid(); }
    DWORD processId() const { return m_processId; }
    // Full exit code, or ~0u when the process did not end in time (it is then killed).
    DWORD wait(DWORD timeoutMs);
    std::string standardOutput() const;
    std::string standardError() const;

private:
    std::string m_outputPath;
    std::string m_errorPath;
    NMurLogger::CScopedHandle m_process;
    DWORD m_processId;
};

}  // namespace NTestSupport
