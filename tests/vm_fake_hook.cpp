// A stand-in library for the hook-library probe. Its entry point leaves a
// trace, so a test sees whether any of its code ran.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) SetEnvironmentVariableA("ORVELLO_TEST_HOOK_DLL_RAN", "1");
    return TRUE;
}
