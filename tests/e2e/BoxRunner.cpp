/*
 * Starts a child process and polls it until it ends or its time is up, looking on each pass for
 * one visible dialog window of that process not met before. Such a box is first read (texts,
 * owner, buttons, icon) and only then closed with OK, because its controls vanish with it. The
 * icon is recognised by comparing screen pixels with the system icons drawn into memory bitmaps,
 * so the box must really be visible on the desktop. The results gather in one report, which can be
 * turned into UTF-8 text afterwards.
 */
#include "tests/e2e/BoxRunner.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <boost/noncopyable.hpp>

#include "murlog/ScopedHandle.h"
#include "tests/support/Environment.h"
#include "tests/support/ProcessStart.h"

namespace NE2E {

namespace {

using NMurLogger::CScopedHandle;

const int kBoxTextId = 0xFFFF;
const DWORD kPollMs = 10;
const DWORD kIconSettleMs = 3000;
const DWORD kBoxCloseMs = 3000;

// ---------------------------------------------------------------- GDI owners

class CScreenDC : boost::noncopyable {
public:
    // GetDC(NULL) gives the DC of the whole screen. It is borrowed, so it goes back through
    // ReleaseDC and not DeleteDC.
    CScreenDC() : m_dc(GetDC(NULL)) {}
    ~CScreenDC() {
        if (m_dc) ReleaseDC(NULL, m_dc);
    }
    HDC get() const { return m_dc; }

private:
    HDC m_dc;
};

// A 32-bit top-down DIB selected into a memory DC.
class CPixelCanvas : boost::noncopyable {
public:
    CPixelCanvas(int width, int height) : m_width(width), m_height(height), m_bits(NULL) {
        BITMAPINFO info;
        ZeroMemory(&info, sizeof info);
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height puts the top row first in memory. As 32-bit rows need no padding,
        // pixel (x, y) is simply m_bits[y * m_width + x].
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        m_dc = CreateCompatibleDC(NULL);
        m_bitmap = CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&m_bits), NULL, 0);
        m_previous = (m_dc && m_bitmap) ? SelectObject(m_dc, m_bitmap) : NULL;
    }
    ~CPixelCanvas() {
        // A bitmap cannot be deleted while it is selected into a DC, so the previous one is put
        // back first, and the DC goes last.
        if (m_previous) SelectObject(m_dc, m_previous);
        if (m_bitmap) DeleteObject(m_bitmap);
        if (m_dc) DeleteDC(m_dc);
    }
    // Must be checked before pixel() or fill(), which use m_bits untested.
    bool valid() const { return m_bits != NULL && m_previous != NULL; }
    HDC dc() const { return m_dc; }
    DWORD pixel(int x, int y) const { return m_bits[y * m_width + x]; }
    void fill(DWORD colour) { std::fill(m_bits, m_bits + m_width * m_height, colour); }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    int m_width;
    int m_height;
    DWORD* m_bits;
    HDC m_dc;
    HBITMAP m_bitmap;
    HGDIOBJ m_previous;
};

// Mean difference per colour channel, 0 to 255.
double distance(const CPixelCanvas& a, const CPixelCanvas& b) {
    // Both canvases must have the same size, as b is read at a's coordinates, and that size must
    // not be zero because of the division. The top byte of each pixel is ignored. On a single
    // pixel, channel differences of 30, 0 and 0 give 30 / 3 = 10.
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const DWORD p = a.pixel(x, y), q = b.pixel(x, y);
            for (int shift = 0; shift < 24; shift += 8)
                sum += abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((q >> shift) & 0xFF));
        }
    return sum / (3.0 * a.width() * a.height());
}

// Which of the system's message-box icons the control shows on the screen:
// the control's pixels against each icon drawn on the control's background.
std::string classifyIcon(HWND control) {
    struct CCandidate {
        LPCSTR icon;
        const char* kind;
    };
    const CCandidate candidates[] = {{IDI_HAND, "hand"},
                                     {IDI_QUESTION, "question"},
                                     {IDI_EXCLAMATION, "exclamation"},
                                     {IDI_ASTERISK, "asterisk"}};
    RECT rect;
    if (!GetWindowRect(control, &rect)) return std::string();
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return std::string();
    CPixelCanvas shown(width, height);
    CScreenDC screen;
    if (!shown.valid() || !screen.get()) return std::string();
    // Window rectangles are in screen coordinates, which suits the screen DC as the source. The
    // copy takes whatever is visible there, including another window lying over the control.
    if (!BitBlt(shown.dc(), 0, 0, width, height, screen.get(), rect.left, rect.top, SRCCOPY))
        return std::string();
    std::string best;
    double bestDistance = 1e9;
    for (const CCandidate& candidate : candidates) {
        CPixelCanvas drawn(width, height);
        if (!drawn.valid()) return std::string();
        // The corner pixel of the control is taken as its background. The transparent parts of the
        // drawn icon then show the same colour as on the screen and add no difference.
        drawn.fill(shown.pixel(0, 0));
        DrawIconEx(drawn.dc(), 0, 0, LoadIconA(NULL, candidate.icon), width, height, 0, NULL, DI_NORMAL);
        const double d = distance(shown, drawn);
        // The start value lies far above the largest possible distance of 255, so the first
        // candidate is always accepted, and later ones must be strictly closer.
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate.kind;
        }
    }
    // Far from every icon: not painted yet, or covered by another window.
    return bestDistance < 24.0 ? best : std::string();
}

// ---------------------------------------------------------------- the box

std::wstring windowTextW(HWND window) {
    // Text beyond 2047 characters is cut. If the call fails, the cleared buffer gives an empty
    // string.
    wchar_t text[2048] = {0};
    GetWindowTextW(window, text, 2048);
    return text;
}

std::string windowTextA(HWND window) {
    char text[4096] = {0};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

std::string className(HWND window) {
    char name[64] = {0};
    GetClassNameA(window, name, sizeof name);
    return name;
}

struct CChildScan {
    std::vector<HWND> buttons;
    std::vector<HWND> icons;
};

BOOL CALLBACK collectChild(HWND child, LPARAM parameter) {
    CChildScan* scan = reinterpret_cast<CChildScan*>(parameter);
    const std::string name = className(child);
    const LONG style = GetWindowLongA(child, GWL_STYLE);
    if (_stricmp(name.c_str(), "Button") == 0) scan->buttons.push_back(child);
    // The type of a static control is a number in the low style bits, not a flag, so it is masked
    // out and compared as a whole. Window class names ignore case, hence _stricmp.
    if (_stricmp(name.c_str(), "Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) scan->icons.push_back(child);
    return TRUE;
}

void readControls(HWND box, CBoxReport& report) {
    CChildScan scan;
    EnumChildWindows(box, &collectChild, reinterpret_cast<LPARAM>(&scan));
    for (HWND button : scan.buttons) {
        const int id = GetDlgCtrlID(button);
        // An OK button that exists but is hidden goes into the other list under its own id, so
        // okButton stays false for it.
        if (id == IDOK && IsWindowVisible(button))
            report.okButton = true;
        else
            report.otherButtonIds.push_back(id);
    }
    for (HWND icon : scan.icons) {
        // STM_GETICON returns 0 for an icon control that holds no icon; such a control does not
        // count.
        if (!IsWindowVisible(icon) || !SendMessageA(icon, STM_GETICON, 0, 0)) continue;
        report.iconControl = true;
        // Keep the box on top where it is, so that the screen shows its icon.
        SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        // The box may not be painted yet when it is found, so recognition is retried every 50 ms,
        // at most 3000 / 50 = 60 times. If none succeeds, iconKind stays empty while iconControl
        // is still true.
        for (DWORD waited = 0; report.iconKind.empty() && waited < kIconSettleMs; waited += 50) {
            report.iconKind = classifyIcon(icon);
            if (report.iconKind.empty()) Sleep(50);
        }
    }
}

CBoxReport readBox(HWND box, HANDLE process) {
    // The empty parentheses clear the bool members. This matters because readControls only ever
    // sets them to true.
    CBoxReport report = CBoxReport();
    // A zero timeout only asks for the state: WAIT_TIMEOUT means the process has not ended.
    report.childAlive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    report.caption = windowTextW(box);
    report.captionAnsi = windowTextA(box);
    HWND text = GetDlgItem(box, kBoxTextId);
    if (text) {
        report.text = windowTextW(text);
        report.textAnsi = windowTextA(text);
    }
    report.owned = GetWindow(box, GW_OWNER) != NULL;
    readControls(box, report);
    return report;
}

bool waitGone(HWND box, DWORD timeoutMs) {
    for (DWORD waited = 0; waited < timeoutMs; waited += kPollMs) {
        if (!IsWindow(box)) return true;
        Sleep(kPollMs);
    }
    // One last look, for a box that went away during the final sleep.
    return !IsWindow(box);
}

// Presses OK as a user would; the dialog's own command is the fallback.
bool pressOk(HWND box) {
    HWND ok = GetDlgItem(box, IDOK);
    // Posted, not sent, so this thread does not wait for the child to handle the click.
    if (ok) PostMessageA(ok, BM_CLICK, 0, 0);
    if (waitGone(box, kBoxCloseMs / 2)) return true;
    // Reached when the box is still there after 1500 ms, also when no OK control was found; the
    // control handle is then 0. The second wait brings the limit to about 3 seconds in all.
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    return waitGone(box, kBoxCloseMs / 2);
}

struct CBoxSearch {
    DWORD processId;
    // Borrowed from the caller, which must keep the set alive during the enumeration.
    const std::set<HWND>* seen;
    HWND found;
};

BOOL CALLBACK findBox(HWND window, LPARAM parameter) {
    CBoxSearch* search = reinterpret_cast<CBoxSearch*>(parameter);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    // "#32770" is the system's window class for dialogs, message boxes included. A dialog that is
    // still hidden is passed over without being remembered, so a later pass can find it once it is
    // shown. Returning FALSE below ends the enumeration at the first match, so one pass yields at
    // most one box.
    if (processId != search->processId || search->seen->count(window) || !IsWindowVisible(window) ||
        className(window) != "#32770")
        return TRUE;
    search->found = window;
    return FALSE;
}

// ---------------------------------------------------------------- the child

std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // The explicit length leaves the terminator out of the count, so the result has no extra zero
    // at its end. The conversion fails for length 0, which is why empty text returns early.
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0);
    std::wstring result(size, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

}  // namespace

CRunReport runAnsweringBoxes(const std::wstring& commandLine, const std::string& workingDirectory,
                             const std::map<std::string, std::string>& environment, DWORD timeoutMs) {
    // An exit code of all ones stays in the report when the child never starts.
    CRunReport report = {false, false, ~0u, {}};
    // CreateProcessW may write into its command line, so it needs a modifiable, zero-terminated
    // copy.
    std::vector<wchar_t> command(commandLine.begin(), commandLine.end());
    command.push_back(L'\0');
    // The block holds ANSI text, which fits the creation flags of 0 below:
    // CREATE_UNICODE_ENVIRONMENT is not set.
    std::vector<char> block = NTestSupport::environmentBlock(environment);
    const std::wstring directory = wide(workingDirectory);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    const bool started = NTestSupport::startProcessRetrying("a program with its boxes answered", [&] {
        return CreateProcessW(NULL, &command[0], NULL, NULL, FALSE, 0, &block[0],
                              directory.empty() ? NULL : directory.c_str(), &startup, &info) != FALSE;
    });
    if (!started) return report;
    CScopedHandle process(info.hProcess), thread(info.hThread);
    report.started = true;

    std::set<HWND> seen;
    const DWORD begin = GetTickCount();
    // The wait is also the pause between two searches for boxes, and it ends at once when the
    // child does.
    while (WaitForSingleObject(process.get(), kPollMs) == WAIT_TIMEOUT) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 gives 0x200, or 512 ms. The limit is tested only between boxes, so reading
        // and closing one can overrun it by several seconds.
        if (GetTickCount() - begin > timeoutMs) {
            report.timedOut = true;
            TerminateProcess(process.get(), 0xDEAD);
            // TerminateProcess returns before the process is gone. Without this wait, the exit
            // code read below could still be STILL_ACTIVE.
            WaitForSingleObject(process.get(), 5000);
            break;
        }
        CBoxSearch search = {info.dwProcessId, &seen, NULL};
        EnumWindows(&findBox, reinterpret_cast<LPARAM>(&search));
        if (!search.found) continue;
        // Remembered before it is answered, so a box that does not close is reported once, with
        // closed false, and not again on each pass.
        seen.insert(search.found);
        CBoxReport box = readBox(search.found, process.get());
        box.closed = pressOk(search.found);
        report.boxes.push_back(box);
    }
    GetExitCodeProcess(process.get(), &report.exitCode);
    return report;
}

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    // The first call only measures, the second fills. Both get the length without the terminator,
    // so the result needs no trimming.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0,
                                         NULL, NULL);
    std::string result(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &result[0], size, NULL,
                        NULL);
    return result;
}

}  // namespace

std::string describe(const CRunReport& report) {
    char line[128];
    snprintf(line, sizeof line, "started=%d timedOut=%d exitCode=0x%08lx boxes=%u\n", report.started ? 1 : 0,
             report.timedOut ? 1 : 0, static_cast<unsigned long>(report.exitCode),
             static_cast<unsigned>(report.boxes.size()));
    std::string text = line;
    for (const CBoxReport& box : report.boxes) {
        text += "box caption=\"" + utf8(box.caption) + "\"\n";
        text += "box text=\"" + utf8(box.text) + "\"\n";
        std::string others;
        // The ids are joined by commas without blanks: 2 and 7 give "2,7".
        for (int id : box.otherButtonIds) others += (others.empty() ? "" : ",") + std::to_string(id);
        // Only fields of bounded length go through the 128-byte buffer. Caption, text and the list
        // of buttons can be longer, so they are appended as strings.
        snprintf(line, sizeof line, "box owned=%d ok=%d icon=%d iconKind=%s childAlive=%d closed=%d",
                 box.owned ? 1 : 0, box.okButton ? 1 : 0, box.iconControl ? 1 : 0,
                 box.iconKind.empty() ? "-" : box.iconKind.c_str(), box.childAlive ? 1 : 0,
                 box.closed ? 1 : 0);
        text += line;
        text += " otherButtons=" + (others.empty() ? std::string("-") : others) + "\n";
    }
    return text;
}

}  // namespace NE2E
