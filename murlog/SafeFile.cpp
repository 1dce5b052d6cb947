// SafeFile: files opened without following planted links.
#include "murlog/SafeFile.h"

#include <vector>

#include "murlog/ScopedHandle.h"

namespace {

// The final path of an open handle (links resolved); empty when the platform
// cannot tell.
std::wstring finalPath(HANDLE handle) {
    std::vector<wchar_t> path(MAX_PATH + 1, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()), 0);
    if (length >= path.size()) {
        path.assign(length + 1, L'\0');
        length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()), 0);
    }
    if (length == 0 || length >= path.size()) return std::wstring();
    return std::wstring(&path[0], length);
}

// The name of the folder entry itself (its long form), not what it points to.
std::wstring entryName(const std::string& name) {
    WIN32_FIND_DATAW entry;
    std::vector<wchar_t> wide(name.size() + 1, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, name.c_str(), -1, &wide[0], static_cast<int>(wide.size())) == 0)
        return std::wstring();
    const HANDLE search = FindFirstFileW(&wide[0], &entry);
    if (search == INVALID_HANDLE_VALUE) return std::wstring();
    FindClose(search);
    return std::wstring(entry.cFileName);
}

// Names compared as the file system compares them: ordinal, case folded by
// the system's own table (in kernel32, so user32 is not loaded for it).
bool sameName(const std::wstring& left, const std::wstring& right) {
    return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                                static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

// True when the open file is not the folder entry `name` itself: the handle's
// final path must be its folder's final path and the entry's own name. Links
// of some platforms show only so (a link of the host file system under Wine).
bool resolvesElsewhere(HANDLE file, const std::string& name) {
    const std::wstring filePath = finalPath(file);
    if (filePath.empty()) return false;
    const size_t slash = name.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
    const NMurLogger::CScopedHandle directory(CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                          NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL));
    if (!directory.valid()) return false;
    std::wstring expected = finalPath(directory.get());
    const std::wstring entry = entryName(name);
    if (expected.empty() || entry.empty()) return false;
    if (expected[expected.size() - 1] != L'\\') expected += L'\\';
    return !sameName(filePath, expected + entry);
}

// Attributes and link count are asked for alone: the all-in-one query also
// reads the volume's serial number, which under Wine is a round trip to its
// mount manager and cost the first log open of a process milliseconds.
bool isLinked(HANDLE file, const std::string& name) {
    FILE_ATTRIBUTE_TAG_INFO attributes;
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &attributes, sizeof attributes)) return true;
    if (attributes.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return true;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard)) return true;
    if (standard.NumberOfLinks > 1) return true;
    return resolvesElsewhere(file, name);
}

}  // namespace

namespace NMurLogger {
namespace NMurSysUtil_ {

HANDLE openUnlinkedFile(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD& error) {
    HANDLE file = CreateFileA(name.c_str(), access, share, NULL, disposition,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                                  SECURITY_IDENTIFICATION,
                              NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return file;
    }
    // Callers tell a new file from an existing one by the open's last error
    // (ERROR_ALREADY_EXISTS): the checks below must not change it.
    const DWORD opened = GetLastError();
    if (isLinked(file, name)) {
        CloseHandle(file);
        error = kLinkedFileRefused;
        return INVALID_HANDLE_VALUE;
    }
    error = 0;
    SetLastError(opened);
    return file;
}

bool deleteUnlinkedFile(const std::string& name) {
    DWORD error = 0;
    const NMurLogger::CScopedHandle file(
        openUnlinkedFile(name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, error));
    if (!file.valid()) {
        SetLastError(error);
        return false;
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition) != FALSE;
}

}  // namespace NMurSysUtil_
}  // namespace NMurLogger
