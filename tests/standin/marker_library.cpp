// A marker library for the planting tests: copied under the name of a library
// that a program loads (mscoree.dll, DbgHelp.dll, a plug-in) to a place the
// program must not load it from. When it is loaded anyway its entry point
// appends its own path to the file named by ORVELLO_MARKER_RECORD; its
// factory MakeLayout does the same.
#include <windows.h>

namespace {

void mark(HMODULE self, const char* event) {
    wchar_t record[1024];
    const DWORD length = GetEnvironmentVariableW(L"ORVELLO_MARKER_RECORD", record, 1024);
    if (length == 0 || length >= 1024) return;
    HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    char path[MAX_PATH * 2] = {0};
    GetModuleFileNameA(self, path, sizeof path);
    DWORD written = 0;
    WriteFile(file, event, lstrlenA(event), &written, NULL);
    WriteFile(file, path, lstrlenA(path), &written, NULL);
    WriteFile(file, "\n", 1, &written, NULL);
    CloseHandle(file);
}

HMODULE s_self = NULL;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        s_self = instance;
        mark(instance, "loaded ");
    }
    return TRUE;
}

extern "C" __declspec(dllexport) void* MakeLayout(const char*) {
    mark(s_self, "factory ");
    return NULL;
}
