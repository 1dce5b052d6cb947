// LibraryLoad: libraries from the system folder only.
#include "murlog/LibraryLoad.h"

#include <cstring>
#include <vector>

namespace {

// Flags and entry points of the restricted search; absent on platforms that
// predate it, so they are looked up and declared here.
const DWORD kSearchDllLoadDir = 0x00000100;  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
const DWORD kSearchSystem32 = 0x00000800;    // LOAD_LIBRARY_SEARCH_SYSTEM32

typedef BOOL(WINAPI* CSetDefaultDllDirectories)(DWORD flags);
typedef BOOL(WINAPI* CSetDllDirectoryW)(LPCWSTR folder);

// GetModuleHandleW adds no reference to the module, so there is nothing to release. A null result
// means the platform lacks the function.
FARPROC kernelFunction(const char* name) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? GetProcAddress(kernel, name) : NULL;
}

// The restricted search flags are refused with ERROR_INVALID_PARAMETER where
// the platform does not know them.
bool searchFlagsUnknown() { return GetLastError() == ERROR_INVALID_PARAMETER; }

// Exists only for its constructor, which lets the restriction run as part of static
// initialisation.
struct CSearchRestriction {
    CSearchRestriction() { NMurLogger::NMurSysUtil_::restrictLibrarySearch(); }
};
// Before every other static object of the program (the facility loggers start
// at 201): nothing is loaded before the search is restricted.
CSearchRestriction s_searchRestriction __attribute__((init_priority(101)));

}  // namespace

namespace NMurLogger {
namespace NMurSysUtil_ {

void restrictLibrarySearch() {
    const CSetDefaultDllDirectories setDefault = reinterpret_cast<CSetDefaultDllDirectories>(
        reinterpret_cast<void*>(kernelFunction("SetDefaultDllDirectories")));
    // Replaces the default search for later loads that name no search flags of their own.
    if (setDefault) setDefault(kSearchSystem32);
    // Where the default cannot be set, at least the current folder leaves the
    // search; the program's own folder stays in it there.
    const CSetDllDirectoryW setDirectory =
        reinterpret_cast<CSetDllDirectoryW>(reinterpret_cast<void*>(kernelFunction("SetDllDirectoryW")));
    // The empty string removes the current folder from the search; passing NULL would restore the
    // standard order instead.
    if (setDirectory) setDirectory(L"");
}

std::wstring systemLibraryPath(const wchar_t* name) {
    // Asked with no buffer, the call returns the size needed including the terminator; the second
    // call returns the length without it. For "C:\Windows\System32" these are 20 and 19, so a
    // length not below size means the folder did not fit.
    const UINT size = GetSystemDirectoryW(NULL, 0);
    if (size == 0) return std::wstring();
    std::vector<wchar_t> folder(size + 1, L'\0');
    const UINT length = GetSystemDirectoryW(&folder[0], size);
    if (length == 0 || length >= size) return std::wstring();
    std::wstring path(&folder[0], length);
    // A folder that is a drive's root already ends in a backslash.
    if (path[path.size() - 1] != L'\\') path += L'\\';
    return path + name;
}

// Tries the system-folder flag first and builds a full path only when the platform rejects the
// flag itself. Any other failure, such as an absent library, returns null at once.
HMODULE loadSystemLibrary(const wchar_t* name) {
    HMODULE module = LoadLibraryExW(name, NULL, kSearchSystem32);
    // The test reads the thread's last error, so no other system call may come between the load
    // and this line.
    if (module || !searchFlagsUnknown()) return module;
    const std::wstring path = systemLibraryPath(name);
    // With a full path, this flag makes the search for imported libraries start in the loaded
    // library's folder, here the system folder, rather than the program's.
    return path.empty() ? NULL : LoadLibraryExW(path.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

HMODULE loadLibraryByFullPath(const std::wstring& path) {
    // The path must be absolute, because the flag for the library's own folder requires it.
    HMODULE module = LoadLibraryExW(path.c_str(), NULL, kSearchDllLoadDir | kSearchSystem32);
    if (module || !searchFlagsUnknown()) return module;
    return LoadLibraryExW(path.c_str(), NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace NMurSysUtil_
}  // namespace NMurLogger

namespace NMurLogger {
namespace NMurSysUtil_ {

namespace {

// A plug-in is small; a larger file is no plug-in the checker reads.
const DWORD kMaxImageBytes = 64u * 1024 * 1024;

// Fills data with the complete file or returns false. exists tells a file that could not be
// opened, for whatever reason, from one that was opened but is empty, too large or not fully read.
bool readWholeFile(const std::wstring& path, std::vector<char>& data, bool& exists) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    exists = file != INVALID_HANDLE_VALUE;
    if (!exists) return false;
    LARGE_INTEGER size;
    // An empty file is refused because &data[0] below needs at least one byte; the upper limit
    // also keeps the size within the DWORD that ReadFile takes.
    bool read = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= kMaxImageBytes;
    if (read) {
        data.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        read = ReadFile(file, &data[0], static_cast<DWORD>(data.size()), &got, NULL) && got == data.size();
    }
    CloseHandle(file);
    return read;
}

// Bounds-checked view of the file's bytes by relative virtual address.
class CImageView {
public:
    // Keeps a reference to data, which must outlive the view and stay unchanged. The lookups find
    // nothing until open has succeeded.
    explicit CImageView(const std::vector<char>& data) : m_data(data), m_sections(NULL), m_count(0) {}

    // Follows the headers from the DOS header to the section table and gives the export
    // directory's address, or 0 when there is none. Headers are copied into locals because their
    // offsets come from the file and may not be aligned.
    bool open(DWORD& exportRva) {
        IMAGE_DOS_HEADER dos;
        if (!copyAt(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return false;
        const size_t at = static_cast<size_t>(dos.e_lfanew);
        DWORD signature = 0;
        IMAGE_FILE_HEADER header;
        WORD magic = 0;
        if (!copyAt(at, &signature, sizeof signature) || signature != IMAGE_NT_SIGNATURE ||
            !copyAt(at + 4, &header, sizeof header) || !copyAt(at + 4 + sizeof header, &magic, sizeof magic))
            return false;
        // Four signature bytes and the 20-byte file header come first, so with e_lfanew at 128 the
        // optional header starts at 152.
        const size_t optional = at + 4 + sizeof header;
        DWORD directories = 0;
        IMAGE_DATA_DIRECTORY exports = {0, 0};
        // The file's own magic selects the layout, so a 32-bit build can inspect a 64-bit library
        // and the reverse.
        if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
            IMAGE_OPTIONAL_HEADER32 o;
            if (header.SizeOfOptionalHeader < sizeof o || !copyAt(optional, &o, sizeof o)) return false;
            directories = o.NumberOfRvaAndSizes;
            exports = o.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        } else if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
            IMAGE_OPTIONAL_HEADER64 o;
            if (header.SizeOfOptionalHeader < sizeof o || !copyAt(optional, &o, sizeof o)) return false;
            directories = o.NumberOfRvaAndSizes;
            exports = o.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        } else {
            return false;
        }
        // Uses the size the file declares, not sizeof, since that is where the section table
        // begins.
        const size_t sections = optional + header.SizeOfOptionalHeader;
        m_count = header.NumberOfSections;
        if (sections + m_count * sizeof(IMAGE_SECTION_HEADER) > m_data.size()) return false;
        m_sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(&m_data[sections]);
        exportRva = directories > IMAGE_DIRECTORY_ENTRY_EXPORT ? exports.VirtualAddress : 0;
        return true;
    }

    // The file offset of `rva`, or false when no section holds it.
    bool offsetOf(DWORD rva, size_t& offset) const {
        for (WORD i = 0; i < m_count; ++i) {
            IMAGE_SECTION_HEADER section;
            memcpy(&section, &m_sections[i], sizeof section);
            const DWORD size = section.SizeOfRawData;
            // Testing the lower bound first keeps the subtraction from wrapping. With a section at
            // address 0x2000, raw data at 0x600 and size 0x400, the address 0x2010 becomes offset
            // 0x610. Addresses past the raw data have no bytes in the file and are not found.
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < size) {
                offset = static_cast<size_t>(section.PointerToRawData) + (rva - section.VirtualAddress);
                return offset < m_data.size();
            }
        }
        return false;
    }

    bool copyRva(DWORD rva, void* target, size_t size) const {
        size_t offset = 0;
        return offsetOf(rva, offset) && copyAt(offset, target, size);
    }

    bool nameAt(DWORD rva, const std::string& wanted) const {
        size_t offset = 0;
        // Requires the byte after the name to lie inside the file as well, because the comparison
        // includes the terminator. That terminator keeps "Init" from matching an export called
        // "InitEx".
        if (!offsetOf(rva, offset) || offset + wanted.size() >= m_data.size()) return false;
        return memcmp(&m_data[offset], wanted.c_str(), wanted.size() + 1) == 0;
    }

private:
    bool copyAt(size_t offset, void* target, size_t size) const {
        // Checking offset first means the subtraction cannot wrap, whereas adding offset and size
        // could.
        if (offset > m_data.size() || size > m_data.size() - offset) return false;
        memcpy(target, &m_data[offset], size);
        return true;
    }

    const std::vector<char>& m_data;
    const IMAGE_SECTION_HEADER* m_sections;
    WORD m_count;
};

}  // namespace

// Works on a copy of the file in memory and compares the export names one by one. Functions
// exported by ordinal alone have no entry in the name table, so they are not found.
EExportLookup findExportByName(const std::wstring& path, const std::string& name) {
    std::vector<char> data;
    bool exists = false;
    if (!readWholeFile(path, data, exists)) return exists ? EXPORT_NO_IMAGE : EXPORT_NO_FILE;
    CImageView image(data);
    DWORD exportRva = 0;
    if (!image.open(exportRva)) return EXPORT_NO_IMAGE;
    IMAGE_EXPORT_DIRECTORY directory;
    if (exportRva == 0 || !image.copyRva(exportRva, &directory, sizeof directory)) return EXPORT_MISSING;
    // The count comes from the file, so the loop also ends as missing at the first entry whose
    // address cannot be read.
    for (DWORD i = 0; i < directory.NumberOfNames; ++i) {
        DWORD nameRva = 0;
        if (!image.copyRva(directory.AddressOfNames + i * sizeof(DWORD), &nameRva, sizeof nameRva))
            return EXPORT_MISSING;
        if (image.nameAt(nameRva, name)) return EXPORT_FOUND;
    }
    return EXPORT_MISSING;
}

}  // namespace NMurSysUtil_
}  // namespace NMurLogger
