/*
 * Gives the decoder its file access through two implementations of the same functions, one on the
 * Windows API and one on POSIX calls and std::filesystem. A CInputFile is opened first and then
 * read through readAt, where each call names its own offset, so no read depends on where an
 * earlier one ended. headAt and readToEnd are shared by both systems and rest on readAt alone.
 * Failures are returned as false or null, with the system's reason kept in m_error or in the
 * caller's error text.
 */
#ifndef _WIN32
// Must stand before the first system header, because those headers fix the width of off_t. With a
// 32-bit off_t the cast in readAt would cut offsets from 2 GB on.
#define _FILE_OFFSET_BITS 64  // 64-bit file offsets on 32-bit systems too
#endif

#include "FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace NMurLogDecode {
namespace {

const size_t kReadChunk = 1 << 20;

#ifdef _WIN32

// Full names from this length on take the extended form, which is not limited
// to 260 characters. The length that counts is the full name's: a short
// relative name in a deep working folder is long too.
const size_t kExtendedFrom = MAX_PATH - 12;

std::wstring longPath(const std::wstring& name) {
    if (name.compare(0, 4, L"\\\\?\\") == 0 || name.compare(0, 4, L"\\\\.\\") == 0) return name;
    // Asked with no buffer, the function returns the size including the terminator; the second
    // call returns the length without it. A second result not below the first means that the name
    // no longer fits, for instance after a change of working folder.
    const DWORD needed = GetFullPathNameW(name.c_str(), 0, NULL, NULL);
    if (needed == 0) return name;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(name.c_str(), needed, &full[0], NULL);
    if (length == 0 || length >= needed) return name;
    full.resize(length);
    if (full.size() < kExtendedFrom) return name;
    // The extended form switches off the system's own handling of relative parts and forward
    // slashes, so the prefix goes on the full name and not on the given one. A share needs its own
    // form: \\server\logs becomes \\?\UNC\server\logs.
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string systemMessage(DWORD code) {
    char buffer[512];
    // No arguments are passed for placeholders such as %1, so inserts have to be ignored.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, buffer,
                                  sizeof buffer, NULL);
    // System messages end in a full stop and a line break. Cutting them lets the code follow on
    // the same line: "Access is denied (error 5)".
    while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' ' ||
                          buffer[length - 1] == '.'))
        --length;
    const std::string text = length ? std::string(buffer, length) : std::string("system error");
    return text + " (error " + std::to_string(code) + ")";
}

// Owns one search handle, which needs FindClose and not CloseHandle. It cannot be copied, since
// two owners would close the same handle twice.
class CFindHandle {
public:
    explicit CFindHandle(HANDLE handle) : m_handle(handle) {}
    ~CFindHandle() {
        if (valid()) FindClose(m_handle);
    }
    CFindHandle(const CFindHandle&) = delete;
    CFindHandle& operator=(const CFindHandle&) = delete;
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

#else

std::string errnoMessage(int code) { return std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ")"; }

#endif

}  // namespace

#ifdef _WIN32

std::string shownName(const fs::path& name) {
    const std::wstring& wide = name.native();
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    // The first call only measures, the second converts. With an explicit size no terminator is
    // counted or written, so the string has exactly the converted length.
    const int length = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, NULL, 0, NULL, NULL);
    if (length <= 0) return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), size, &text[0], length, NULL, NULL);
    return text;
}

fs::path pathFromAnsi(const std::string& name) {
    if (name.empty()) return fs::path();
    const int size = static_cast<int>(name.size());
    const int length = MultiByteToWideChar(CP_ACP, 0, name.data(), size, NULL, 0);
    // A name that cannot be converted gives an empty path, the same as an empty name.
    if (length <= 0) return fs::path();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, name.data(), size, &wide[0], length);
    return fs::path(wide);
}

CInputFile::CInputFile() {}
CInputFile::~CInputFile() {}

bool CInputFile::open(const fs::path& name) {
    m_file.reset(CreateFileW(longPath(name.native()).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, NULL));
    if (m_file.valid()) return true;
    m_error = systemMessage(GetLastError());
    return false;
}

bool CInputFile::size(uint64_t& bytes) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(m_file.get(), &size)) {
        m_error = systemMessage(GetLastError());
        return false;
    }
    bytes = static_cast<uint64_t>(size.QuadPart);
    return true;
}

bool CInputFile::readAt(uint64_t offset, char* buffer, size_t size, size_t& got) {
    got = 0;
    OVERLAPPED position;
    std::memset(&position, 0, sizeof position);
    // The 64-bit offset travels in two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    position.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB. Callers must go by `got`
    // and not by the size they asked for.
    const DWORD wanted = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(m_file.get(), buffer, wanted, &read, &position)) {
        const DWORD error = GetLastError();
        // With an explicit position, a read at or past the end fails with this code. It is turned
        // into success with `got` 0, which readToEnd takes as the end.
        if (error == ERROR_HANDLE_EOF) return true;
        m_error = systemMessage(error);
        return false;
    }
    got = read;
    return true;
}

bool listDirectory(const fs::path& folder, std::vector<CDirectoryEntry>& entries, std::string& error) {
    entries.clear();
    WIN32_FIND_DATAW data;
    // The wildcard is added before longPath, so that it counts towards the length that decides on
    // the extended form.
    const CFindHandle search(FindFirstFileExW(longPath((folder / L"*").native()).c_str(), FindExInfoBasic, &data,
                                              FindExSearchNameMatch, NULL, 0));
    if (!search.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return true;  // a drive's empty root
        error = systemMessage(code);
        return false;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const bool regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
        // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
        const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        const int64_t written = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                                     data.ftLastWriteTime.dwLowDateTime);
        entries.push_back({fs::path(name), regular, size, written});
    } while (FindNextFileW(search.get(), &data));
    // FindNextFileW returns zero both at the end and on failure, and only the error code tells
    // them apart. It is read before `search` goes out of scope, as FindClose could change it.
    // After a failure `entries` keeps what was listed so far.
    const DWORD code = GetLastError();
    if (code == ERROR_NO_MORE_FILES) return true;
    error = systemMessage(code);
    return false;
}

std::FILE* openOutput(const fs::path& name, std::string& error) {
    std::FILE* file = _wfopen(longPath(name.native()).c_str(), L"wb");
    if (!file) error = systemMessage(GetLastError());
    return file;
}

#else

std::string shownName(const fs::path& name) { return name.native(); }
fs::path pathFromAnsi(const std::string& name) { return fs::path(name); }

CInputFile::CInputFile() : m_file(-1) {}
CInputFile::~CInputFile() {
    if (m_file >= 0) close(m_file);
}

bool CInputFile::open(const fs::path& name) {
    // Closes the file of an earlier open, so that one object can be reused without leaking a
    // descriptor.
    if (m_file >= 0) close(m_file);
    m_file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_file >= 0) return true;
    m_error = errnoMessage(errno);
    return false;
}

bool CInputFile::size(uint64_t& bytes) {
    struct stat status;
    if (fstat(m_file, &status) != 0) {
        m_error = errnoMessage(errno);
        return false;
    }
    bytes = static_cast<uint64_t>(status.st_size);
    return true;
}

bool CInputFile::readAt(uint64_t offset, char* buffer, size_t size, size_t& got) {
    got = 0;
    ssize_t read;
    do {
        read = pread(m_file, buffer, std::min<size_t>(size, 1u << 30), static_cast<off_t>(offset));
    } while (read < 0 && errno == EINTR);
    if (read < 0) {
        m_error = errnoMessage(errno);
        return false;
    }
    got = static_cast<size_t>(read);
    return true;
}

bool listDirectory(const fs::path& folder, std::vector<CDirectoryEntry>& entries, std::string& error) {
    entries.clear();
    std::error_code code;
    // The forms that take an error code do not throw. A folder that cannot be opened skips the
    // loop, and the code is reported below.
    fs::directory_iterator it(folder, code), end;
    for (; !code && it != end; it.increment(code)) {
        // A failed query about one entry, such as a file deleted during the listing, must not end
        // the listing, so its code is kept apart from the loop's.
        std::error_code ignored;
        const bool regular = it->is_regular_file(ignored);
        const uint64_t size = regular ? it->file_size(ignored) : 0;
        const int64_t written = static_cast<int64_t>(it->last_write_time(ignored).time_since_epoch().count());
        entries.push_back({it->path().filename(), regular, size, written});
    }
    if (!code) return true;
    error = code.message();
    return false;
}

std::FILE* openOutput(const fs::path& name, std::string& error) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (!file) error = errnoMessage(errno);
    return file;
}

#endif

// Repeats short reads until `size` bytes are there. For 64 bytes of a 10-byte file, the first read
// gives 10, the next 0, and the result is cut to 10.
std::string CInputFile::headAt(uint64_t offset, size_t size) {
    std::string bytes(size, '\0');
    size_t filled = 0;
    for (size_t got = 0; filled < size; filled += got)
        if (!readAt(offset + filled, &bytes[filled], size - filled, got) || got == 0) break;
    bytes.resize(filled);
    return bytes;
}

// Stops at the first empty read and not at a size taken beforehand, so bytes appended meanwhile
// are handed over too. After a failure `read` still tells how much was taken, which lets a caller
// record its progress.
bool readToEnd(CInputFile& file, uint64_t offset, const std::function<void(const char*, size_t)>& take,
               uint64_t& read) {
    read = 0;
    std::vector<char> buffer(kReadChunk);
    for (;;) {
        size_t got = 0;
        if (!file.readAt(offset + read, buffer.data(), buffer.size(), got)) return false;
        if (got == 0) return true;
        // The buffer is reused for the next chunk, so `take` must use or copy the bytes before it
        // returns.
        take(buffer.data(), got);
        read += got;
    }
}

}  // namespace NMurLogDecode
