/*
 * Gives tests a mailslot to receive on and a way to open one for writing. The receiver first asks
 * the mailslot for the size of its next message, then reads exactly one message into a buffer of
 * that size, and readAll repeats this until nothing waits. Slot names come from a process-wide
 * counter, and splitLines cuts received text into lines.
 */
#include "tests/support/MailslotReceiver.h"

#include <cstdio>
#include <cstring>

#include "tests/support/TestSupport.h"

namespace NTestSupport {

std::string uniqueMailslotSlot(const char* prefix) {
    static volatile LONG counter = 0;
    char text[96];
    _snprintf(text, sizeof text, "%s_%lu_%ld", prefix, static_cast<unsigned long>(GetCurrentProcessId()),
              static_cast<long>(InterlockedIncrement(&counter)));
    // _snprintf writes no terminator when the text fills the buffer.
    text[sizeof text - 1] = '\0';
    return text;
}

CReceiverMailslot::CReceiverMailslot(const std::string& slot)
    : m_slot(slot.empty() ? uniqueMailslotSlot("murlog_test") : slot) {
    // The first 0 sets no limit on message size, the second makes a read return at once when
    // nothing waits.
    m_handle.reset(CreateMailslotA(fullName().c_str(), 0, 0, NULL));
}

DWORD CReceiverMailslot::pendingCount() {
    DWORD count = 0;
    if (!GetMailslotInfo(m_handle.get(), NULL, NULL, &count, NULL)) return 0;
    return count;
}

bool CReceiverMailslot::read(std::string& message) {
    DWORD nextSize = 0;
    if (!GetMailslotInfo(m_handle.get(), NULL, &nextSize, NULL, NULL) ||
        nextSize == MAILSLOT_NO_MESSAGE)
        return false;
    // The extra byte keeps &buffer[0] valid for a message of zero length.
    std::vector<char> buffer(nextSize + 1);
    DWORD size = 0;
    if (!ReadFile(m_handle.get(), &buffer[0], static_cast<DWORD>(buffer.size()), &size, NULL))
        return false;
    message.assign(&buffer[0], size);
    return true;
}

std::vector<std::string> CReceiverMailslot::readAll() {
    std::vector<std::string> messages;
    std::string message;
    while (read(message)) messages.push_back(message);
    return messages;
}

HANDLE openMailslotForWriting(const std::string& fullName, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE handle = CreateFileA(fullName.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (handle != INVALID_HANDLE_VALUE) return handle;
        // Checked after an attempt, so a limit of 0 still tries once; the unsigned difference
        // survives the tick counter's wrap.
        if (GetTickCount() - start > timeoutMs) return NULL;
        Sleep(20);
    }
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (text[i] != '\r') {
            line += text[i];
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace NTestSupport
