// Test helpers for the mailslot stream: a receiving mailslot.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "murlog/ScopedHandle.h"

namespace NTestSupport {

// Creates a mailslot of its own (unique per process and object) and reads it
// without waiting.
class CReceiverMailslot {
public:
    // A fresh unique slot, or the given one.
    explicit CReceiverMailslot(const std::string& slot = std::string());
    bool valid() const { return m_handle.valid(); }
    // The part after \\.\mailslot\ and the full platform name.
    const std::string& slot() const { return m_slot; }
    std::string fullName() const { return "\\\\.\\mailslot\\" + m_slot; }
    DWORD pendingCount();
    // False when no message is waiting.
    bool read(std::string& message);
    std::vector<std::string> readAll();

private:
    std::string m_slot;
    NMurLogger::CScopedHandle m_handle;
};

std::string uniqueMailslotSlot(const char* prefix);

// Opens an existing mailslot for writing, retrying until it exists or the
// time is up (a child process creates it).
HANDLE openMailslotForWriting(const std::string& fullName, DWORD timeoutMs);

std::vector<std::string> splitLines(const std::string& text);

}  // namespace NTestSupport
