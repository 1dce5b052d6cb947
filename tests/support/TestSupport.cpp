// Shared helpers of the test programs.
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "murlog/ScopedHandle.h"
#include "tests/support/Environment.h"
#include "tests/support/ProcessStart.h"

namespace NTestSupport {

CRecordingStream::CRecordingStream(bool result) : m_result(result) { InitializeCriticalSection(&m_lock); }

CRecordingStream::~CRecordingStream() { DeleteCriticalSection(&m_lock); }

bool CRecordingStream::write(const std::string& line, SYSTEMTIME time, const char* facility,
                             DWORD processId, DWORD threadId, const char* function, const char* file,
                             int32_t sourceLine, int32_t level, const char* message,
                             const NMurLogger::CRecordOptions& options) {
    CRecord record;
    record.line = line;
    // A std::string must not be built from a null pointer, so null texts are kept as empty ones.
    record.facility = facility ? facility : "";
    record.function = function ? function : "";
    record.file = file ? file : "";
    record.sourceLine = sourceLine;
    record.level = level;
    record.message = message ? message : "";
    record.time = time;
    record.processId = processId;
    record.threadId = threadId;
    // The record is filled before the lock is taken, so that writers hold each other up only for
    // the append.
    EnterCriticalSection(&m_lock);
    m_records.push_back(record);
    LeaveCriticalSection(&m_lock);
    return m_result;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on writing.
std::vector<CRecord> CRecordingStream::records() {
    EnterCriticalSection(&m_lock);
    std::vector<CRecord> copy = m_records;
    LeaveCriticalSection(&m_lock);
    return copy;
}

std::vector<std::string> CRecordingStream::messages() {
    std::vector<std::string> texts;
    for (const CRecord& record : records()) texts.push_back(record.message);
    return texts;
}

void CRecordingStream::clear() {
    EnterCriticalSection(&m_lock);
    m_records.clear();
    LeaveCriticalSection(&m_lock);
}

size_t CTestLayout::format(std::string& line, SYSTEMTIME, const char* fullName, DWORD, DWORD,
                           const char*, const char*, int32_t, int32_t recordLevel, const char* text,
                           const NMurLogger::CRecordOptions&) {
    line = std::string(NMurLogger::lookupLogLevelName(recordLevel)) + " " + fullName + ": " + text;
    return line.size();
}

NMurLogger::CLoggerImpl* attachTestGroup(NMurLogger::CLogger* logger,
                                         const boost::shared_ptr<NMurLogger::CLogStream>& stream,
                                         int32_t threshold, bool replace) {
    // The cast is unchecked: the logger passed in must really be a CLoggerImpl.
    NMurLogger::CLoggerImpl* impl = static_cast<NMurLogger::CLoggerImpl*>(logger);
    if (replace) impl->reset();
    NMurLogger::CStreamGroup group;
    group.layout.reset(new CTestLayout(threshold));
    group.streams.push_back(stream);
    impl->streamGroups.push_back(group);
    // The level is only ever raised here. With level 3 and threshold 5 it becomes 5; with level 5
    // and threshold 3 it stays 5.
    if (impl->level < threshold) impl->level = threshold;
    return impl;
}

namespace {
// Works depth first, because RemoveDirectoryA removes only an empty folder. Failures are ignored,
// so whatever cannot be deleted stays behind together with the folders above it.
void removeTree(const std::string& path) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            // Following these two entries would recurse into the same folder or climb out of the
            // tree.
            if (name == "." || name == "..") continue;
            const std::string child = path + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                // DeleteFileA refuses a read-only file, so the attributes are reset first.
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(find, &data));
        // The search must be closed before the folder is removed, since an open search handle
        // keeps the folder in use.
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}
}  // namespace

namespace {
std::string systemTempPath() {
    char base[MAX_PATH] = {0};
    GetTempPathA(sizeof base, base);
    return base;
}
}  // namespace

CTempDir::CTempDir() : CTempDir(systemTempPath()) {}

// The name joins process id, tick count and a counter, so two objects made within the same tick
// still differ. The parent must exist already, as CreateDirectoryA makes one level only.
CTempDir::CTempDir(const std::string& parent) {
    static volatile LONG counter = 0;
    // A separator is added only where the parent lacks one: "C:\t" and "C:\t\" both give
    // "C:\t\orvello_...". An empty parent gets none, which makes the path relative.
    const char* separator = !parent.empty() && parent[parent.size() - 1] != '\\' ? "\\" : "";
    char name[MAX_PATH];
    snprintf(name, sizeof name, "%s%sorvello_%lu_%lu_%ld", parent.c_str(), separator, GetCurrentProcessId(),
             GetTickCount(), InterlockedIncrement(&counter));
    m_path = name;
    CreateDirectoryA(m_path.c_str(), NULL);
}

CTempDir::~CTempDir() {
    // Setting the variable to whatever value keeps the folder for inspection.
    if (!GetEnvironmentVariableA("ORVELLO_KEEP_TEMP", NULL, 0)) removeTree(m_path);
}

std::string makeFolderOfLength(const std::string& base, size_t length) {
    std::string path = base;
    // A further level needs at least two characters, a separator and one letter. A base already at
    // or beyond length - 1 is returned as it is.
    while (path.size() + 2 <= length) {
        size_t segment = length - path.size() - 1;
        // From a path of 10 to a length of 52, segment is 41. Taking 40 would end at 51 with no
        // room for another level; taking 39 ends at 50, and the next round adds "\d" to reach 52.
        if (segment > 40) segment = segment - 40 == 1 ? 39 : 40;  // never leave one character
        path += "\\" + std::string(segment, 'd');
        CreateDirectoryA(path.c_str(), NULL);
    }
    return path;
}

// Binary mode writes line ends unchanged. A file that cannot be opened is skipped silently, so
// callers that depend on the content have to read it back.
void writeFile(const std::string& path, const std::string& content) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

uint64_t fileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The length test comes first, because the subtraction would wrap around for a tail longer
    // than the text.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Shares reading, writing and deletion, so a file another process still has open for writing can
// be read. A file that cannot be opened gives the same empty string as an empty file.
std::string readFile(const std::string& path) {
    std::string content;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return content;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) content.append(buffer, got);
    CloseHandle(file);
    return content;
}

bool fileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool copyFile(const std::string& from, const std::string& to) {
    // FALSE lets the copy replace an existing target.
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE;
}

bool copyProgram(const std::string& from, const std::string& to) {
    // Without a separator find_last_of gives npos, and adding 1 wraps it to 0, the start of a bare
    // file name.
    const size_t fromName = from.find_last_of("\\/") + 1, toName = to.find_last_of("\\/") + 1;
    const size_t extension = from.rfind('.');
    // A dot before the name belongs to a folder, as in "C:\a.b\prog", and is no extension.
    if (extension == std::string::npos || extension < fromName) return false;
    const std::string pdb = from.substr(0, extension) + ".pdb";
    // Copying "C:\b\app.exe" to "D:\t\copy.exe" puts the PDB at "D:\t\app.pdb".
    return copyFile(from, to) && copyFile(pdb, to.substr(0, toName) + pdb.substr(fromName));
}

bool setLastWriteDay(const std::string& path, WORD year, WORD month, WORD day) {
    const NMurLogger::CScopedHandle file(CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                                     OPEN_EXISTING, 0, NULL));
    if (!file.valid()) return false;
    SYSTEMTIME local = {};
    local.wYear = year;
    local.wMonth = month;
    local.wDay = day;
    // LocalFileTimeToFileTime applies today's daylight-saving offset, not that of the given day;
    // from noon, an hour's shift cannot change the day.
    local.wHour = 12;
    FILETIME localTime, utc;
    return SystemTimeToFileTime(&local, &localTime) && LocalFileTimeToFileTime(&localTime, &utc) &&
           SetFileTime(file.get(), NULL, NULL, &utc);
}

std::string windowsPath(const std::string& hostPath) {
    std::string path = "Z:" + hostPath;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string selfPath() {
    char buffer[MAX_PATH] = {0};
    GetModuleFileNameA(NULL, buffer, sizeof buffer);
    return buffer;
}

std::string selfDirectory() {
    const std::string path = selfPath();
    return path.substr(0, path.find_last_of("\\/"));
}

namespace {

// Starts a child with the given standard handles (none: inherited as usual).
bool startProcess(const std::string& commandLine, const std::string& workingDirectory,
                  const std::map<std::string, std::string>& environment, HANDLE output, HANDLE error,
                  PROCESS_INFORMATION& process) {
    // CreateProcessA takes a non-const command line, so it gets a writable, terminated copy that
    // lives through all attempts.
    std::vector<char> command(commandLine.begin(), commandLine.end());
    command.push_back('\0');
    std::vector<char> block = environmentBlock(environment);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    // The output handle alone decides on redirection. Handle inheritance is switched on only in
    // that case, since the child can use the given handles only if it inherits them.
    const bool redirected = output != NULL;
    if (redirected) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = error;
    }
    return startProcessRetrying(commandLine.c_str(), [&] {
        return CreateProcessA(NULL, &command[0], NULL, NULL, redirected ? TRUE : FALSE, 0, &block[0],
                              workingDirectory.empty() ? NULL : workingDirectory.c_str(), &startup,
                              &process) != FALSE;
    });
}

// Exit code of the process, or ~0u when it does not end in time (it is then killed).
DWORD waitForExit(HANDLE process, DWORD timeoutMs) {
    // A failed wait is treated like a time-out: both end the process and return ~0u.
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process, 0xDEAD);
        // TerminateProcess only starts the end of a process, so this waits, for at most 5 s, until
        // it is gone.
        WaitForSingleObject(process, 5000);
        return ~0u;
    }
    DWORD exitCode = ~0u;
    GetExitCodeProcess(process, &exitCode);
    return exitCode;
}

HANDLE createInheritableFile(const std::string& path) {
    // The TRUE makes the handle inheritable, without which a child could not write to it.
    SECURITY_ATTRIBUTES security = {sizeof security, NULL, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

}  // namespace

DWORD timeLimit(DWORD milliseconds) {
    char text[16] = {0};
    const DWORD length = GetEnvironmentVariableA("ORVELLO_TEST_TIME_FACTOR", text, sizeof text);
    // When the value does not fit, the returned length is the size needed, not less than the
    // buffer's, and the factor stays 1.
    const unsigned long factor = length > 0 && length < sizeof text ? strtoul(text, NULL, 10) : 1;
    if (factor <= 1 || milliseconds == INFINITE) return milliseconds;
    const unsigned long long stretched = static_cast<unsigned long long>(milliseconds) * factor;
    // INFINITE is the largest DWORD and means no limit, so a stretched time stops one below it.
    // With factor 3, 60000 becomes 180000, while 2000000000 becomes 4294967294.
    return stretched >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(stretched);
}

CProcessResult runProcess(const std::string& commandLine, const std::string& workingDirectory,
                          const std::map<std::string, std::string>& environment, DWORD timeoutMs) {
    CProcessResult result = {false, false, ~0u};
    PROCESS_INFORMATION info;
    if (!startProcess(commandLine, workingDirectory, environment, NULL, NULL, info)) return result;
    const NMurLogger::CScopedHandle process(info.hProcess), thread(info.hThread);
    result.started = true;
    if (WaitForSingleObject(process.get(), timeLimit(timeoutMs)) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(process.get(), 0xDEAD);
        WaitForSingleObject(process.get(), 5000);
    }
    // A child killed above normally reports 0xDEAD here, so timedOut and not the exit code tells a
    // time-out.
    GetExitCodeProcess(process.get(), &result.exitCode);
    return result;
}

CChildProcess::CChildProcess(const std::string& commandLine, const std::string& workingDirectory) {
    PROCESS_INFORMATION info;
    // On failure m_process stays unset, so started() is false, wait returns ~0u and kill does
    // nothing.
    if (!startProcess(commandLine, workingDirectory, {}, NULL, NULL, info)) return;
    CloseHandle(info.hThread);
    m_process.reset(info.hProcess);
}

bool CChildProcess::running() const {
    // A wait of 0 ms only polls: a time-out means the process has not ended yet.
    return started() && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT;
}

// The limit is used as given, without the stretching by timeLimit that runProcess applies.
DWORD CChildProcess::wait(DWORD timeoutMs) {
    DWORD code = ~0u;
    if (started() && WaitForSingleObject(m_process.get(), timeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(m_process.get(), &code);
    return code;
}

void CChildProcess::kill() {
    // Makes a second call harmless, which matters because the destructor calls kill as well.
    if (!running()) return;
    TerminateProcess(m_process.get(), 99);
    WaitForSingleObject(m_process.get(), 10000);
}

CCapturedProcess::CCapturedProcess(const std::string& commandLine, const std::string& outputDirectory,
                                   const std::map<std::string, std::string>& environment)
    : m_outputPath(outputDirectory + "\\stdout.txt"),
      m_errorPath(outputDirectory + "\\stderr.txt"),
      m_processId(0) {
    // These handles are needed only until the child has started, as it then holds inherited ones
    // of its own.
    const NMurLogger::CScopedHandle output(createInheritableFile(m_outputPath));
    const NMurLogger::CScopedHandle error(createInheritableFile(m_errorPath));
    // Without both files no child is started, and processId() stays 0.
    if (!output.valid() || !error.valid()) return;
    PROCESS_INFORMATION info;
    if (!startProcess(commandLine, std::string(), environment, output.get(), error.get(), info)) return;
    CloseHandle(info.hThread);
    m_process.reset(info.hProcess);
    m_processId = info.dwProcessId;
}

DWORD CCapturedProcess::wait(DWORD timeoutMs) {
    return m_process.valid() ? waitForExit(m_process.get(), timeoutMs) : ~0u;
}

// Reads the file afresh on each call, so while the child runs it gives the output written so far.
std::string CCapturedProcess::standardOutput() const { return readFile(m_outputPath); }
std::string CCapturedProcess::standardError() const { return readFile(m_errorPath); }

}  // namespace NTestSupport
