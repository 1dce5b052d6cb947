// File stream: one encoded line per record, appended under a machine-wide
// mutex so that many processes can share the file; rotated by size or by day.
#include "murlog/LogStream_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/noncopyable.hpp>

#include "murlog/LogLayoutManager.h"
#include "murlog/MurLog.h"
#include "murlog/SafeFile.h"
#include "murlog/_sysutil.h"
#include "tools/murlogdecode/LogLineCodec.h"

namespace {

const char kKind[] = "file";
const uint32_t kMiB = 1048576;
const uint32_t kDefaultMaxSize = kMiB;
const uint32_t kDefaultCount = 10;
const DWORD kMergeChunk = 8192;
const size_t kMaxMutexName = 255;
const int kMaxNumberedDatedCopies = 1000;
const DWORD kCopyRetryMs = 1000;
const size_t kMaxHeldLine = 1048576;  // a merge holds at most this much of one line

// Process-wide source of the per-line start byte, seeded once from the clock.
// Shared by every thread without a lock: an interlocked step of a 32-bit LCG.
volatile LONG s_randomState = 0;

uint32_t clockSeed() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const uint32_t seed = static_cast<uint32_t>(counter.QuadPart) ^
                          static_cast<uint32_t>(counter.QuadPart >> 32) ^ GetTickCount() ^
                          (GetCurrentProcessId() << 16);
    return seed ? seed : 1;
}

uint8_t nextRandomByte() {
    LONG seen = s_randomState;
    for (;;) {
        const uint32_t current = seen ? static_cast<uint32_t>(seen) : clockSeed();
        const uint32_t next = current * 1103515245u + 12345u;
        const LONG previous = InterlockedCompareExchange(&s_randomState, static_cast<LONG>(next), seen);
        if (previous == seen) return static_cast<uint8_t>(next >> 16);
        seen = previous;
    }
}

std::string withoutCrLfPairs(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') {
            ++i;
            continue;
        }
        out += line[i];
    }
    return out;
}

std::string lowerAscii(std::string text) {
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    return text;
}

// Exclusive or of the text's whole 32-bit little-endian words.
uint32_t nameHash(const std::string& text) {
    uint32_t hash = 0;
    for (size_t i = 0; i + 4 <= text.size(); i += 4)
        hash ^= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) |
                static_cast<uint32_t>(static_cast<uint8_t>(text[i + 1])) << 8 |
                static_cast<uint32_t>(static_cast<uint8_t>(text[i + 2])) << 16 |
                static_cast<uint32_t>(static_cast<uint8_t>(text[i + 3])) << 24;
    return hash;
}

std::string backupName(const std::string& name, int number) {
    return name + NMurLogger::formatText(".%03d", number);
}

bool sameDay(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

bool earlierDay(const SYSTEMTIME& a, const SYSTEMTIME& b) {
    if (a.wYear != b.wYear) return a.wYear < b.wYear;
    if (a.wMonth != b.wMonth) return a.wMonth < b.wMonth;
    return a.wDay < b.wDay;
}

// Local calendar date of the file's last write; false when it cannot be read.
bool lastWriteLocalTime(HANDLE file, SYSTEMTIME& local) {
    FILETIME written, localWritten;
    return GetFileTime(file, NULL, NULL, &written) && FileTimeToLocalFileTime(&written, &localWritten) &&
           FileTimeToSystemTime(&localWritten, &local);
}

bool moveTo(HANDLE file, DWORD method, uint64_t* position = NULL) {
    LARGE_INTEGER zero, now;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(file, zero, &now, method)) return false;
    if (position) *position = static_cast<uint64_t>(now.QuadPart);
    return true;
}

// Cuts the file back to `length` bytes (what was there before a failed append).
bool cutBack(HANDLE file, uint64_t length) {
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(length);
    return SetFilePointerEx(file, position, NULL, FILE_BEGIN) && SetEndOfFile(file);
}

// Writes all of `bytes`, going on after a short write; false with the error
// of the write that failed (or could not go on).
bool writeWhole(HANDLE file, const std::string& bytes, DWORD& error) {
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        if (!WriteFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put, NULL)) {
            error = GetLastError();
            return false;
        }
        if (put == 0) {
            error = ERROR_WRITE_FAULT;
            return false;
        }
        done += put;
    }
    return true;
}

// What the file's first line says about the day its content began. Every line
// written by a layout with a date starts "YYYY/MM/DD ", and the first line is
// the notice of the file's creation or last rotation.
enum EFirstLine { kNoContent, kUndated, kDated };

bool readDate(const std::string& text, SYSTEMTIME& day) {
    static const char kPattern[] = "dddd/dd/dd ";
    if (text.size() < sizeof kPattern - 1) return false;
    for (size_t i = 0; i < sizeof kPattern - 1; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
    }
    SYSTEMTIME parsed = {};
    parsed.wYear = static_cast<WORD>(atoi(text.substr(0, 4).c_str()));
    parsed.wMonth = static_cast<WORD>(atoi(text.substr(5, 2).c_str()));
    parsed.wDay = static_cast<WORD>(atoi(text.substr(8, 2).c_str()));
    if (parsed.wMonth < 1 || parsed.wMonth > 12 || parsed.wDay < 1 || parsed.wDay > 31) return false;
    day = parsed;
    return true;
}

EFirstLine firstLineDay(HANDLE file, SYSTEMTIME& day) {
    char head[64];
    DWORD got = 0;
    if (!moveTo(file, FILE_BEGIN) || !ReadFile(file, head, sizeof head, &got, NULL)) return kUndated;
    if (got == 0) return kNoContent;
    // A whole number of Base64 groups from the line's start decodes on its own.
    size_t end = 1;
    while (end < got && head[end] != '\r' && head[end] != '\n') ++end;
    std::string text;
    const size_t groups = (end - 1) / 4 * 4;
    if (head[0] != '!' || groups == 0 || !NMurLogDecode::decodeLine(std::string(head, 1 + groups), text))
        return kUndated;
    return readDate(text, day) ? kDated : kUndated;
}

bool isDatedCopyName(const WIN32_FIND_DATAA& entry) {
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    const size_t length = strlen(entry.cFileName);
    if (length <= 9 || entry.cFileName[length - 9] != '.') return false;
    for (size_t i = length - 8; i < length; ++i)
        if (entry.cFileName[i] < '0' || entry.cFileName[i] > '9') return false;
    return true;
}

// False when another handle would stop a rename or delete of the file (a
// viewer that shares reading only), with the reason.
bool mayMoveOrDelete(const std::string& name, DWORD& error) {
    const NMurLogger::CScopedHandle probe(CreateFileA(name.c_str(), DELETE,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                      NULL, OPEN_EXISTING, 0, NULL));
    if (probe.valid()) return true;
    error = GetLastError();
    return false;
}

std::string postponed(const char* step, const std::string& name, DWORD error) {
    return NMurLogger::formatText(
        "NMurLogger::CLogStream_file::checkFilesizeAndRotate: rotation postponed, %s %s failed: %d", step,
        name.c_str(), static_cast<int>(error));
}

}  // namespace

namespace NMurLogger {

CFileStreamSettings CLogStream_file::parseStreamName(const std::string& streamName) {
    CFileStreamSettings settings = {streamName, true, false, kDefaultMaxSize, kDefaultCount};
    std::vector<std::string> pieces;
    NMurSysUtil_::splitString(pieces, streamName.c_str(), '(');
    if (pieces.size() < 2) return settings;
    settings.name = pieces[0];
    std::string option = pieces[1];
    if (!option.empty()) option.erase(option.size() - 1);

    if (option == "NOLIMIT") {
        settings.sizeRotation = false;
        settings.maxSize = 0;
        settings.count = 0;
        return settings;
    }
    const size_t mx = option.find("Mx");
    if (mx != std::string::npos) {
        const int size = atoi(option.substr(0, mx).c_str());
        const int backups = atoi(option.substr(mx + 2).c_str());
        settings.maxSize = size > 0 ? static_cast<uint32_t>(size) * kMiB : kDefaultMaxSize;
        settings.count = backups > 0 ? static_cast<uint32_t>(backups) : kDefaultCount;
        return settings;
    }
    const size_t day = option.find("DAY");
    if (day != std::string::npos) {
        const int days = atoi(option.substr(0, day).c_str());
        settings.sizeRotation = false;
        settings.dayRotation = true;
        settings.count = days > 0 ? static_cast<uint32_t>(days) : kDefaultCount;
        settings.maxSize = 0;
        std::string limit = option.substr(day + 3);
        if (limit.find('M') != std::string::npos) {
            const size_t comma = limit.find(',');
            if (comma != std::string::npos) {
                limit = limit.substr(comma + 1);
                const size_t blank = limit.rfind(' ');
                if (blank != std::string::npos) limit = limit.substr(blank + 1);
            }
            const size_t m = limit.find('M');
            const std::string number = m == std::string::npos ? limit : limit.substr(0, m);
            settings.maxSize = static_cast<uint32_t>(atoi(number.c_str())) * kMiB;
        }
    }
    return settings;
}

std::string CLogStream_file::makeFileName(const std::string& name) {
    return makeFileName(name, NMurSysUtil_::getModuleDirectory());
}

std::string CLogStream_file::makeFileName(const std::string& name, const std::string& directory) {
    if (name.empty()) return std::string();
    if (!NMurSysUtil_::pathIsRelative(name)) return name;
    return NMurSysUtil_::pathAppend(directory, NMurSysUtil_::pathUnquoteSpaces(name));
}

std::string CLogStream_file::makeFileMutexName(const std::string& name) {
    char full[NMurSysUtil_::kMaxPath] = {0};
    const DWORD length = GetFullPathNameA(name.c_str(), sizeof full, full, NULL);
    if (length == 0 || length >= sizeof full) return std::string();
    const std::string lowered = lowerAscii(full);
    const size_t slash = lowered.rfind('\\');
    const std::string filePart = slash == std::string::npos ? lowered : lowered.substr(slash + 1);
    const std::string mutexName =
        formatText("%s%s%08x", "Global\\LogMutex_File_", filePart.c_str(), nameHash(lowered));
    return mutexName.size() > kMaxMutexName ? std::string() : mutexName;
}

// The line format is defined once, by the codec the decoder tool reads it with.
std::string CLogStream_file::encodeLine(const std::string& line) {
    return NMurLogDecode::encodeLine(withoutCrLfPairs(line), nextRandomByte()) + "\r\n";
}

std::string CLogStream_file::openFailureText(const std::string& fullName, DWORD error) {
    return (CLogFormat("CLogStream_file open log file %s failed.(0x%08x)") % fullName %
            static_cast<unsigned long>(error))
        .str();
}

HANDLE CLogStream_file::openLogFile(const std::string& fullName, const char* function,
                                    const char* file, int32_t line, bool report) {
    // The folder may be writable by others: a link planted under the log's
    // name (or a dated file's) would have the program write through it.
    DWORD error = 0;
    HANDLE handle = NMurSysUtil_::openUnlinkedFile(fullName, GENERIC_READ | GENERIC_WRITE,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, error);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    if (report && error == NMurSysUtil_::kLinkedFileRefused)
        logInternal(formatText("CLogStream_file refused %s: a link, or a file with more than one name.",
                               fullName.c_str()),
                    function, file, line);
    if (report) logInternal(openFailureText(fullName, error), function, file, line);
    return NULL;
}

CLogStream_file::CLogStream_file(const std::string& name, bool silent_, const char* function,
                                 const char* file, int32_t line)
    : silent(silent_),
      writable(true),
      sizeRotation(false),
      dayRotation(false),
      maxSize(0),
      count(0),
      m_rotatingDay(false),
      m_copyFailed(false),
      m_copyFailedTick(0) {
    const CFileStreamSettings settings = parseStreamName(name);
    sizeRotation = settings.sizeRotation;
    dayRotation = settings.dayRotation;
    maxSize = settings.maxSize;
    count = settings.count;
    fileName = makeFileName(settings.name);
    if (fileName.empty()) {
        report("CLogStream_file no filename.", function, file, line);
        throw std::string("File Open failure");
    }
    fileHandle.reset(openLogFile(fileName, function, file, line, !silent));

    const std::string mutexName = makeFileMutexName(settings.name);
    if (mutexName.empty())
        report(mutexOpenFailureText(kKind, settings.name, ERROR_FILENAME_EXCED_RANGE), function, file,
               line);
    else
        openStreamMutex(streamMutex.slot(), kKind, function, file, line, mutexName.c_str(), true,
                        !silent);
    if (!streamMutex.valid()) {
        fileHandle.reset();
        throw std::string("Mutex Open failure");
    }
    if (!fileHandle.valid()) throw std::string("File Open failure");
    if (!silent) writeStreamNotice(*this, "Log File opened.", function, file, line);
}

CLogStream_file::~CLogStream_file() {
    if (!silent)
        writeStreamNotice(*this, "Log File closed.", "NMurLogger::CLogStream_file::~CLogStream_file",
                          "LogStream_file", 231);
    fileHandle.reset();
    streamMutex.reset();
}

void CLogStream_file::report(const std::string& message, const char* function, const char* file,
                             int32_t line) const {
    if (!silent) logInternal(message, function, file, line);
}

bool CLogStream_file::write(const std::string& line, SYSTEMTIME time, const char* facility,
                            DWORD processId, DWORD threadId, const char* function, const char* file,
                            int32_t sourceLine, int32_t level, const char* message,
                            const CRecordOptions& options) {
    CLogStreamLock lock(streamMutex.slot(), kKind, function, file, sourceLine, !silent,
                        fileName.c_str());
    if (!lock.isLocked()) return false;

    std::string text = line;
    if (text.empty()) formatFixedLineWithDate(text, time, facility, processId, threadId, level, message);
    if (text.empty()) {
        report(formatText("CLogStream_file layouting message failed for %s.", fileName.c_str()), function,
               file, sourceLine);
        return false;
    }
    const std::string encoded = encodeLine(text);

    if (dayRotation && !m_rotatingDay) {
        SYSTEMTIME now;
        NMurSysUtil_::getLocalTime(now);
        checkDaysAndRotate(now, function, file, sourceLine);
    }
    uint64_t position = 0;
    if (!moveTo(fileHandle.get(), FILE_END, &position)) {
        report(formatText("CLogStream_file SetFilePointer for %s failed(0x%08x).", fileName.c_str(),
                          static_cast<unsigned>(GetLastError())),
               function, file, sourceLine);
        return false;
    }
    // A day's suspension is a fact of the shared file, not of this process:
    // the process that rotated and every other one see the same size.
    if (dayRotation && maxSize != 0) writable = position <= maxSize;
    if (!writable) return true;

    DWORD error = 0;
    if (!writeWhole(fileHandle.get(), encoded, error)) {
        // A torn line would swallow the next record: back to where this one began.
        cutBack(fileHandle.get(), position);
        report(formatText("CLogStream_file WriteFile for %s failed(0x%08x).", fileName.c_str(),
                          static_cast<unsigned>(error)),
               function, file, sourceLine);
        return false;
    }
    if (sizeRotation || dayRotation)
        checkFilesizeAndRotate(position + encoded.size(), function, file, sourceLine);
    return true;
}

bool CLogStream_file::truncateFile() {
    return moveTo(fileHandle.get(), FILE_BEGIN) && SetEndOfFile(fileHandle.get());
}

// A copy of the live file that gets a log's name only once it is whole: made
// under a name of its own beside the file, at most once per rotation, and
// removed unless placed, so no partial copy ever passes for a backup.
class CTemporaryCopy : boost::noncopyable {
public:
    explicit CTemporaryCopy(const std::string& source)
        : m_source(source), m_name(CLogStream_file::temporaryCopyName(source)), m_state(kNotMade), m_error(0) {}
    ~CTemporaryCopy() {
        if (m_state == kMade) NMurSysUtil_::deleteUnlinkedFile(m_name);
    }
    const std::string& name() const { return m_name; }
    DWORD error() const { return m_error; }
    bool failed() const { return m_state == kFailed; }
    bool make() {
        if (m_state == kNotMade) {
            // A copy never writes through a name that exists: one left by a
            // writer that ended mid-rotation (or a link someone put there)
            // goes first, and a name that comes back meanwhile fails the copy.
            NMurSysUtil_::deleteUnlinkedFile(m_name);
            if (CopyFileA(m_source.c_str(), m_name.c_str(), TRUE)) {
                m_state = kMade;
            } else {
                m_error = GetLastError();
                m_state = kFailed;
                NMurSysUtil_::deleteUnlinkedFile(m_name);
            }
        }
        return m_state == kMade;
    }
    // Gives the copy the target's name; fails when that name is taken (known
    // before the copy is made, and again by the rename if it comes meanwhile).
    bool place(const std::string& target) {
        if (NMurSysUtil_::pathFileExists(target)) {
            m_error = ERROR_FILE_EXISTS;
            return false;
        }
        if (!make()) return false;
        if (!MoveFileA(m_name.c_str(), target.c_str())) {
            m_error = GetLastError();
            return false;
        }
        m_state = kPlaced;
        return true;
    }

private:
    enum EState { kNotMade, kMade, kFailed, kPlaced };
    std::string m_source;
    std::string m_name;
    EState m_state;
    DWORD m_error;
};

std::string CLogStream_file::temporaryCopyName(const std::string& fullName) { return fullName + ".tmp"; }

void CLogStream_file::checkFilesizeAndRotate(uint64_t newSize, const char* function, const char* file,
                                             int32_t line) {
    if (maxSize == 0 || newSize <= maxSize) {
        m_postponedRotation.clear();
        m_copyFailed = false;
        return;
    }
    if (dayRotation) {
        writable = false;  // until a later day's first record rotates the file
        return;
    }
    std::string failure;
    if (!rotateBySize(failure)) {
        // Every record past the limit tries again; one report per kind of failure.
        if (failure != m_postponedRotation) report(failure, function, file, line);
        m_postponedRotation = failure;
        return;
    }
    m_postponedRotation.clear();
    m_copyFailed = false;
    truncateFile();
    if (!silent)
        writeStreamNotice(*this, "log have been rotated.",
                          "NMurLogger::CLogStream_file::checkFilesizeAndRotate", "LogStream_file", 464);
}

// The live file becomes .000 and the backups move up by one, the oldest
// dropped when all `count` exist. Whatever step fails, no backup is lost: the
// copy is whole before anything moves, the oldest goes only then, and a shift
// cut short leaves a gap that the next attempt fills without deleting. The
// live file keeps its content until its copy is .000.
bool CLogStream_file::rotateBySize(std::string& failure) {
    const int backups = static_cast<int>(count);
    int free = 0;
    while (free < backups && NMurSysUtil_::pathFileExists(backupName(fileName, free))) ++free;
    const int top = free < backups ? free : backups - 1;  // the number the shift fills
    // A backup held open would stop the shift half-way: find out before anything moves.
    DWORD error = 0;
    for (int i = 0; i < free; ++i)
        if (!mayMoveOrDelete(backupName(fileName, i), error)) {
            failure = postponed(i == top && free == backups ? "delete" : "rename", backupName(fileName, i), error);
            return false;
        }

    if (m_copyFailed && GetTickCount() - m_copyFailedTick < kCopyRetryMs) {
        failure = m_postponedRotation;  // the same failure, not reported again
        return false;
    }
    FlushFileBuffers(fileHandle.get());
    CTemporaryCopy copy(fileName);
    if (!copy.make()) {
        failure = postponed("copy to", copy.name(), copy.error());
        m_copyFailed = true;
        m_copyFailedTick = GetTickCount();
        return false;
    }
    if (free == backups && !NMurSysUtil_::deleteUnlinkedFile(backupName(fileName, top))) {
        failure = postponed("delete", backupName(fileName, top), GetLastError());
        return false;
    }
    for (int i = top; i >= 1; --i)
        if (!MoveFileA(backupName(fileName, i - 1).c_str(), backupName(fileName, i).c_str())) {
            failure = postponed("rename", backupName(fileName, i - 1), GetLastError());
            return false;
        }
    if (!copy.place(backupName(fileName, 0))) {
        failure = postponed("rename", copy.name(), copy.error());
        return false;
    }
    return true;
}

void CLogStream_file::checkDaysAndRotate(const SYSTEMTIME& now, const char* function,
                                         const char* file, int32_t line) {
    SYSTEMTIME written;
    if (!lastWriteLocalTime(fileHandle.get(), written)) written = now;
    if (sameDay(written, now)) return;
    // The last-write time may lag behind writes through other processes'
    // handles. The date that begins the first line (the notice of the file's
    // creation or last rotation) tells the day its content began.
    SYSTEMTIME begun;
    switch (firstLineDay(fileHandle.get(), begun)) {
    case kNoContent:
        return;
    case kDated:
        if (!earlierDay(begun, now)) return;  // rotated today already
        if (earlierDay(written, begun)) written = begun;
        break;
    case kUndated:
        break;
    }
    writable = true;

    const std::string dated =
        fileName + formatText(".%04d%02d%02d", written.wYear, written.wMonth, written.wDay);
    FlushFileBuffers(fileHandle.get());
    placeDatedCopy(dated, function, file, line);
    truncateFile();

    bool searchFailed = false;
    if (count != 0) deleteOldDatedCopies(searchFailed);
    if (searchFailed || silent) return;
    m_rotatingDay = true;
    writeStreamNotice(*this, "log have been rotated.", "NMurLogger::CLogStream_file::checkDaysAndRotate",
                      "LogStream_file", 672);
    m_rotatingDay = false;
}

// The dated copy, merged into one that exists, or under the first free
// numbered name; one whole copy serves every attempt.
void CLogStream_file::placeDatedCopy(const std::string& dated, const char* function, const char* file,
                                     int32_t line) {
    CTemporaryCopy copy(fileName);
    if (copyFile(dated, copy, function, file, line) || addFile(dated, function, file, line)) return;
    // Without a whole copy no other name can help.
    for (int number = 0; !copy.failed() && number < kMaxNumberedDatedCopies; ++number)
        if (copyFile(backupName(dated, number), copy, function, file, line)) return;
    report(formatText("NMurLogger::CLogStream_file::checkDaysAndRotate: Giving up copy file: %s", dated.c_str()),
           function, file, line);
}

// Keeps the `count` newest dated copies (names ending in "." and eight digits).
void CLogStream_file::deleteOldDatedCopies(bool& searchFailed) {
    WIN32_FIND_DATAA entry;
    const std::string pattern = fileName + ".????????";
    HANDLE search = FindFirstFileA(pattern.c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        searchFailed = true;
        return;
    }
    std::vector<std::string> names;
    for (;;) {
        if (isDatedCopyName(entry)) names.push_back(entry.cFileName);
        if (FindNextFileA(search, &entry)) continue;
        searchFailed = GetLastError() != ERROR_NO_MORE_FILES;
        break;
    }
    FindClose(search);
    if (searchFailed || names.size() <= count) return;
    std::sort(names.begin(), names.end());
    // Each found name is the file's own name and a date: the path is the
    // file's with that date, with no split of a multi-byte name at a byte
    // that only looks like a separator.
    for (size_t i = 0; i < names.size() - count; ++i)
        NMurSysUtil_::deleteUnlinkedFile(fileName + names[i].substr(names[i].size() - 9));
}

bool CLogStream_file::copyFile(const std::string& target, CTemporaryCopy& copy, const char* function,
                               const char* file, int32_t line) {
    if (copy.place(target)) return true;
    report(formatText("NMurLogger::CLogStream_file::copyFile: CopyFileA failed: %d", static_cast<int>(copy.error())),
           function, file, line);
    return false;
}

bool CLogStream_file::addFile(const std::string& target, const char* function, const char* file,
                              int32_t line) {
    CScopedHandle targetMutex;
    const std::string mutexName = makeFileMutexName(target);
    if (mutexName.empty() || !openStreamMutex(targetMutex.slot(), kKind, function, file, line,
                                              mutexName.c_str(), true, !silent)) {
        report(formatText("NMurLogger::CLogStream_file::addFile: mutex create failed for: %s", target.c_str()),
               function, file, line);
        return false;
    }
    // Lock order: the live file's mutex (held by write) before the target's.
    CLogStreamLock targetLock(targetMutex.slot(), kKind, function, file, line, !silent, target.c_str());
    if (!targetLock.isLocked()) {
        report(formatText("NMurLogger::CLogStream_file::addFile: mutex lock failed for: %s", target.c_str()),
               function, file, line);
        return false;
    }
    CScopedHandle targetFile(openLogFile(target, function, file, line, !silent));
    if (!targetFile.valid()) {
        report(formatText("NMurLogger::CLogStream_file::addFile: operFile failed for: %s", target.c_str()),
               function, file, line);
        return false;
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    uint64_t targetEnd = 0;
    if (moveTo(targetFile.get(), FILE_END, &targetEnd) && mergeInto(targetFile.get(), function, file, line))
        return true;
    // What the merge got through would be a partial copy: the target as it was.
    if (created) {
        targetFile.reset();
        NMurSysUtil_::deleteUnlinkedFile(target);
    } else {
        cutBack(targetFile.get(), targetEnd);
    }
    return false;
}

// Appends the live file to the target in whole lines, so that a merge cut
// short (a full disk, a process ended) leaves no torn line in the target. A
// line longer than the chunk is held until its end comes, up to a bound past
// which it goes out in pieces (a failed merge is cut back anyway).
bool CLogStream_file::mergeInto(HANDLE target, const char* function, const char* file, int32_t line) {
    moveTo(fileHandle.get(), FILE_BEGIN);
    std::vector<char> buffer(kMergeChunk);
    size_t held = 0;
    for (;;) {
        if (held + kMergeChunk > buffer.size()) buffer.resize(held + kMergeChunk);
        DWORD got = 0;
        if (!ReadFile(fileHandle.get(), &buffer[held], kMergeChunk, &got, NULL)) {
            report(formatText("NMurLogger::CLogStream_file::addFile: ReadFile failed: %d",
                              static_cast<int>(GetLastError())),
                   function, file, line);
            return false;
        }
        // Only the bytes just read can hold the last line end.
        size_t whole = 0;
        for (size_t i = held + got; whole == 0 && i > held; --i)
            if (buffer[i - 1] == '\n') whole = i;
        held += got;
        if (got == 0 || held >= kMaxHeldLine) whole = held;  // the end of the file, or a huge line
        if (whole != 0) {
            if (!writeMergeChunk(target, &buffer[0], whole, function, file, line)) return false;
            std::copy(buffer.begin() + whole, buffer.begin() + held, buffer.begin());
            held -= whole;
        }
        if (got == 0) return true;
    }
}

bool CLogStream_file::writeMergeChunk(HANDLE target, const char* bytes, size_t size, const char* function,
                                      const char* file, int32_t line) {
    DWORD put = 0;
    if (!WriteFile(target, bytes, static_cast<DWORD>(size), &put, NULL)) {
        report(formatText("NMurLogger::CLogStream_file::addFile: WriteFile failed: %d",
                          static_cast<int>(GetLastError())),
               function, file, line);
        return false;
    }
    if (put != size) {
        report(formatText("NMurLogger::CLogStream_file::addFile: WriteFile not complete: tryToWrite "
                          "size: %d, written size: %d",
                          static_cast<int>(size), static_cast<int>(put)),
               function, file, line);
        return false;
    }
    return true;
}

}  // namespace NMurLogger
