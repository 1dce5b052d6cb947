// Shared helpers of the test programs.
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstring>

#include "murlog/ScopedHandle.h"

namespace NTestSupport {

CRecordingStream::CRecordingStream(bool result) : m_result(result) { InitializeCriticalSection(&m_lock); }

CRecordingStream::~CRecordingStream() { DeleteCriticalSection(&m_lock); }

bool CRecordingStream::write(const std::string& line, SYSTEMTIME time, const char* facility,
                             DWORD processId, DWORD threadId, const char* function, const char* file,
                             int32_t sourceLine, int32_t level, const char* message,
                             const NMurLogger::CRecordOptions& options) {
    CRecord record;
    record.line = line;
    record.facility = facility ? facility : "";
    record.function = function ? function : "";
    record.file = file ? file : "";
    record.sourceLine = sourceLine;
    record.level = level;
    record.message = message ? message : "";
    record.time = time;
    record.processId = processId;
    record.threadId = threadId;
    EnterCriticalSection(&m_lock);
    m_records.push_back(record);
    LeaveCriticalSection(&m_lock);
    return m_result;
}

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
    NMurLogger::CLoggerImpl* impl = static_cast<NMurLogger::CLoggerImpl*>(logger);
    if (replace) impl->reset();
    NMurLogger::CStreamGroup group;
    group.layout.reset(new CTestLayout(threshold));
    group.streams.push_back(stream);
    impl->streamGroups.push_back(group);
    if (impl->level < threshold) impl->level = threshold;
    return impl;
}

namespace {
void removeTree(const std::string& path) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            const std::string child = path + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                removeTree(child);
            } else {
                SetFileAttributesA(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(child.c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}
}  // namespace

CTempDir::CTempDir() {
    char base[MAX_PATH] = {0};
    GetTempPathA(sizeof base, base);
    static volatile LONG counter = 0;
    char name[MAX_PATH];
    snprintf(name, sizeof name, "%sorvello_%lu_%lu_%ld", base, GetCurrentProcessId(), GetTickCount(),
             InterlockedIncrement(&counter));
    m_path = name;
    CreateDirectoryA(m_path.c_str(), NULL);
}

CTempDir::~CTempDir() {
    if (!GetEnvironmentVariableA("ORVELLO_KEEP_TEMP", NULL, 0)) removeTree(m_path);
}

void writeFile(const std::string& path, const std::string& content) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    fwrite(content.data(), 1, content.size(), file);
    fclose(file);
}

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
    return CopyFileA(from.c_str(), to.c_str(), FALSE) != FALSE;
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
// This process's environment with the given changes, as a block for CreateProcess.
std::vector<char> environmentBlock(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> merged;
    char* current = GetEnvironmentStringsA();
    for (const char* entry = current; *entry; entry += strlen(entry) + 1) {
        const char* equals = strchr(entry + 1, '=');
        if (!equals) continue;
        merged[std::string(entry, equals)] = equals + 1;
    }
    FreeEnvironmentStringsA(current);
    for (const auto& change : changes) {
        if (change.second.empty() && change.first[0] != '+')
            merged.erase(change.first);
        else if (change.first[0] == '+')  // "+NAME" keeps an empty value
            merged[change.first.substr(1)] = change.second;
        else
            merged[change.first] = change.second;
    }
    std::vector<char> block;
    for (const auto& entry : merged) {
        const std::string text = entry.first + "=" + entry.second;
        block.insert(block.end(), text.begin(), text.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    return block;
}
}  // namespace

CProcessResult runProcess(const std::string& commandLine, const std::string& workingDirectory,
                          const std::map<std::string, std::string>& environment, DWORD timeoutMs) {
    CProcessResult result = {false, false, ~0u};
    std::vector<char> command(commandLine.begin(), commandLine.end());
    command.push_back('\0');
    std::vector<char> block = environmentBlock(environment);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, 0, &block[0],
                        workingDirectory.empty() ? NULL : workingDirectory.c_str(), &startup, &process))
        return result;
    result.started = true;
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_TIMEOUT) {
        result.timedOut = true;
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, 5000);
    }
    GetExitCodeProcess(process.hProcess, &result.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

}  // namespace NTestSupport
