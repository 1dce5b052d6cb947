// ShellPath: the shell path functions, without loading shlwapi where the
// system has them in kernelbase.
#include "murlog/ShellPath.h"

#include <windows.h>

#include "murlog/LibraryLoad.h"

namespace {

typedef BOOL(WINAPI* CAppend)(LPSTR path, LPCSTR more);
typedef BOOL(WINAPI* CTest)(LPCSTR path);
typedef void(WINAPI* CEditInPlace)(LPSTR path);

// Looked up on every call (a few per configuration read), so nothing is kept
// between calls. The shlwapi reference taken on Windows 7 is kept for the
// process's life, as a static import's would be.
FARPROC shellPathFunction(const char* name) {
    if (HMODULE kernelBase = GetModuleHandleW(L"kernelbase.dll")) {
        if (FARPROC function = GetProcAddress(kernelBase, name)) return function;
    }
    HMODULE shell = GetModuleHandleW(L"shlwapi.dll");
    if (!shell) shell = NMurLogger::NMurSysUtil_::loadSystemLibrary(L"shlwapi.dll");
    return shell ? GetProcAddress(shell, name) : NULL;
}

template <typename Function>
Function lookup(const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(shellPathFunction(name)));
}

}  // namespace

namespace NMurLogger {
namespace NMurSysUtil_ {
namespace NShellPath {

bool append(char* path, const char* more) {
    const CAppend function = lookup<CAppend>("PathAppendA");
    return function && function(path, more) != FALSE;
}

bool fileExists(const char* path) {
    const CTest function = lookup<CTest>("PathFileExistsA");
    return function && function(path) != FALSE;
}

bool isRelative(const char* path) {
    const CTest function = lookup<CTest>("PathIsRelativeA");
    return function && function(path) != FALSE;
}

void removeExtension(char* path) {
    if (const CEditInPlace function = lookup<CEditInPlace>("PathRemoveExtensionA")) function(path);
}

void unquoteSpaces(char* path) {
    if (const CEditInPlace function = lookup<CEditInPlace>("PathUnquoteSpacesA")) function(path);
}

}  // namespace NShellPath
}  // namespace NMurSysUtil_
}  // namespace NMurLogger
