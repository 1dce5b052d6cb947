// Helpers of the tests that plant files where an elevated program must not
// take them from: the current folder and PATH of this process for a scope,
// and the runtime stand-in in the system folder.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "murlog/ScopedHandle.h"
#include "tests/support/TestSupport.h"

namespace NTestSupport {

inline std::string environment(const char* name) {
    const DWORD size = GetEnvironmentVariableA(name, NULL, 0);
    if (size == 0) return std::string();
    std::vector<char> value(size + 1, '\0');
    GetEnvironmentVariableA(name, &value[0], size);
    return std::string(&value[0]);
}

// This process's current folder for the life of the object.
class CCurrentFolderScope {
public:
    explicit CCurrentFolderScope(const std::string& folder) {
        char previous[MAX_PATH * 2] = {0};
        GetCurrentDirectoryA(sizeof previous, previous);
        m_previous = previous;
        SetCurrentDirectoryA(folder.c_str());
    }
    ~CCurrentFolderScope() { SetCurrentDirectoryA(m_previous.c_str()); }
    CCurrentFolderScope(const CCurrentFolderScope&) = delete;
    CCurrentFolderScope& operator=(const CCurrentFolderScope&) = delete;

private:
    std::string m_previous;
};

// One variable of this process's environment (children inherit it) for the
// life of the object; an empty value removes it.
class CEnvironmentScope {
public:
    CEnvironmentScope(const char* name, const std::string& value)
        : m_name(name), m_had(GetEnvironmentVariableA(name, NULL, 0) != 0), m_previous(environment(name)) {
        SetEnvironmentVariableA(name, value.empty() ? NULL : value.c_str());
    }
    ~CEnvironmentScope() { SetEnvironmentVariableA(m_name.c_str(), m_had ? m_previous.c_str() : NULL); }
    CEnvironmentScope(const CEnvironmentScope&) = delete;
    CEnvironmentScope& operator=(const CEnvironmentScope&) = delete;

private:
    std::string m_name;
    bool m_had;
    std::string m_previous;
};

// The system folder of this process (the test prefix's, under Wine).
inline std::string systemFolder() {
    char folder[MAX_PATH] = {0};
    GetSystemDirectoryA(folder, sizeof folder);
    return folder;
}

// The runtime stand-in `standIn` installed as the system folder's mscoree.dll
// for the life of the object, the platform's own file put back afterwards;
// with an empty `standIn` the platform's own file stays. Test programs that
// run side by side share the one system folder, so both hold a machine-wide
// mutex. Children load the stand-in when started with
// WINEDLLOVERRIDES=mscoree=n; Wine then takes a native file of the system
// folder even when asked for its own (mscoree=b), so a run without the
// stand-in needs the lock too.
class CSystemRuntime {
public:
    explicit CSystemRuntime(const std::string& standIn)
        : m_mutex(CreateMutexA(NULL, FALSE, "OrvelloTestSystemRuntime")),
          m_target(systemFolder() + "\\mscoree.dll"),
          m_owned(false),
          m_installed(false) {
        if (!m_mutex.valid()) return;
        const DWORD wait = WaitForSingleObject(m_mutex.get(), 300000);
        m_owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
        if (!m_owned) return;
        m_platform = platformRuntime(m_target);
        if (m_platform.empty()) return;
        m_installed = place(standIn.empty() ? m_platform : readFile(standIn));
    }
    // Wine's own file goes back, whatever a run before left there.
    ~CSystemRuntime() {
        if (!m_platform.empty() && readFile(m_target) != m_platform) writeFile(m_target, m_platform);
        if (m_owned) ReleaseMutex(m_mutex.get());
    }
    CSystemRuntime(const CSystemRuntime&) = delete;
    CSystemRuntime& operator=(const CSystemRuntime&) = delete;
    bool installed() const { return m_installed; }
    static const char* overrideName() { return "WINEDLLOVERRIDES"; }
    static const char* overrideValue() { return "mscoree=n"; }

private:
    bool place(const std::string& content) const {
        if (content.empty()) return false;
        if (readFile(m_target) != content) writeFile(m_target, content);
        return readFile(m_target) == content;
    }

    // Wine's own runtime library, kept beside it as "mscoree.dll.platform" the
    // first time it is seen: a run killed while its stand-in was installed
    // must not make the next run take the stand-in for Wine's file. Empty
    // when neither is found: the run then fails (a new prefix mends it).
    static std::string platformRuntime(const std::string& target) {
        const std::string kept = target + ".platform";
        if (fileExists(kept)) return readFile(kept);
        const std::string current = readFile(target);
        if (current.find("Wine builtin DLL") == std::string::npos) return std::string();
        writeFile(kept, current);
        return current;
    }

    NMurLogger::CScopedHandle m_mutex;
    std::string m_target;
    std::string m_platform;
    bool m_owned;
    bool m_installed;
};

}  // namespace NTestSupport
