// dbgwatch: a minimal debugger for the tests. Runs a command line as a
// debuggee and writes what it sees into a report file, one entry per line:
//   OUT <text>      debug output (the text's own line end removed)
//   BREAK <tid>     a break-point in thread <tid>
//   EXIT <code>     the debuggee ended
// usage: dbgwatch <report file> <command line>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "murlog/ScopedHandle.h"

namespace {

// Holds the report open for the whole run and closes it on whichever return main takes. entry()
// writes without checking the file, so valid() has to be asked first.
class CReport {
public:
    explicit CReport(const char* path) : m_file(fopen(path, "wb")) {}
    ~CReport() {
        if (m_file) fclose(m_file);
    }
    bool valid() const { return m_file != NULL; }
    void entry(const std::string& text) {
        fwrite(text.data(), 1, text.size(), m_file);
        fputc('\n', m_file);
        // Flushed after each entry, so what was seen so far is in the file even if this program is
        // killed.
        fflush(m_file);
    }

private:
    FILE* m_file;
};

// The event carries only an address in the debuggee, so the text is copied out of that process.
// Wide text, a zero length or a failed read gives an empty string, and the entry is then a bare
// OUT.
std::string readDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
    if (info.fUnicode || info.nDebugStringLength == 0) return std::string();
    std::vector<char> buffer(info.nDebugStringLength, '\0');
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, info.lpDebugStringData, &buffer[0], buffer.size(), &read))
        return std::string();
    // The text ends at its null or, if it has none, at the last byte read.
    std::string text(&buffer[0], strnlen(&buffer[0], read));
    while (!text.empty() && (text[text.size() - 1] == '\n' || text[text.size() - 1] == '\r'))
        text.erase(text.size() - 1);
    return text;
}

// Everything after the program's own name and the report file's name.
const char* debuggeeCommandLine() {
    const char* p = GetCommandLineA();
    // Works on the raw command line because argv has lost the quotes: dbgwatch "my report.txt"
    // app.exe "a b" leaves app.exe "a b".
    for (int skip = 0; skip < 2; ++skip) {
        while (*p == ' ') ++p;
        const bool quoted = *p == '"';
        if (quoted) ++p;
        while (*p && (quoted ? *p != '"' : *p != ' ')) ++p;
        if (quoted && *p) ++p;
    }
    while (*p == ' ') ++p;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    CReport report(argv[1]);
    if (!report.valid()) return 3;
    std::string command = debuggeeCommandLine();
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // Children of the debuggee are not debugged, so the exit event can only be its own.
    if (!CreateProcessA(NULL, &command[0], NULL, NULL, TRUE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL,
                        &startup, &process))
        return 4;
    NMurLogger::CScopedHandle debuggee(process.hProcess);
    NMurLogger::CScopedHandle mainThread(process.hThread);

    for (;;) {
        DEBUG_EVENT event;
        // The two minutes apply to each wait, not to the whole run; a timeout leads to the kill
        // below and exit code 5.
        if (!WaitForDebugEvent(&event, 120000)) break;
        DWORD continueStatus = DBG_CONTINUE;
        char buffer[64];
        switch (event.dwDebugEventCode) {
        case OUTPUT_DEBUG_STRING_EVENT:
            report.entry("OUT " + readDebugString(debuggee.get(), event.u.DebugString));
            break;
        case EXCEPTION_DEBUG_EVENT:
            // The system's own start-up break-point arrives here too and is reported like the
            // others.
            if (event.u.Exception.ExceptionRecord.ExceptionCode == EXCEPTION_BREAKPOINT) {
                _snprintf(buffer, sizeof buffer, "BREAK %lu", event.dwThreadId);
                report.entry(buffer);
            } else {
                // Leaves the exception to the debuggee's own handlers; DBG_CONTINUE would swallow
                // it.
                continueStatus = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case CREATE_PROCESS_DEBUG_EVENT: {
            // The debugger has to close the image file handle that comes with this event and with
            // each DLL load.
            NMurLogger::CScopedHandle image(event.u.CreateProcessInfo.hFile);
            break;
        }
        case LOAD_DLL_DEBUG_EVENT: {
            NMurLogger::CScopedHandle image(event.u.LoadDll.hFile);
            break;
        }
        case EXIT_PROCESS_DEBUG_EVENT:
            _snprintf(buffer, sizeof buffer, "EXIT %lu", event.u.ExitProcess.dwExitCode);
            report.entry(buffer);
            // The debuggee cannot finish exiting until its last event is continued, so this comes
            // before the return.
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            return 0;
        default:
            break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continueStatus);
    }
    TerminateProcess(debuggee.get(), 0xDEAD);
    return 5;
}
