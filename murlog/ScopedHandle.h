// RAII owners of kernel objects used throughout the framework.
#pragma once

#include <windows.h>

#include <boost/noncopyable.hpp>

namespace NMurLogger {

// Owns a kernel handle; both null and INVALID_HANDLE_VALUE mean "none".
class CScopedHandle : boost::noncopyable {
public:
    explicit CScopedHandle(HANDLE handle = NULL) : m_handle(handle) {}
    ~CScopedHandle() { reset(); }
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != NULL && m_handle != INVALID_HANDLE_VALUE; }
    void reset(HANDLE handle = NULL) {
        if (valid()) CloseHandle(m_handle);
        m_handle = handle;
    }
    HANDLE release() {
        HANDLE handle = m_handle;
        m_handle = NULL;
        return handle;
    }
    // Address of the slot, for code that opens and closes through a pointer.
    HANDLE* slot() { return &m_handle; }

private:
    HANDLE m_handle;
};

class CCriticalSection : boost::noncopyable {
public:
    CCriticalSection() { InitializeCriticalSection(&m_section); }
    ~CCriticalSection() { DeleteCriticalSection(&m_section); }
    void enter() { EnterCriticalSection(&m_section); }
    void leave() { LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

class CCriticalSectionLock : boost::noncopyable {
public:
    explicit CCriticalSectionLock(CCriticalSection& section) : m_section(section) { m_section.enter(); }
    ~CCriticalSectionLock() { m_section.leave(); }

private:
    CCriticalSection& m_section;
};

}  // namespace NMurLogger
