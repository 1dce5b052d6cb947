// The logger manager: registry, configuration, stream cache, diagnostic log.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "murlog/MurLog.h"
#include "murlog/ScopedHandle.h"

namespace NMurLogger {

class CLogStream;
class CLogStream_file;
class CLoggerImplConfig;

class CLoggerManager : boost::noncopyable {
public:
    typedef std::map<std::string, boost::shared_ptr<CLoggerImpl>, CFullNameLess> CRegistry;
    typedef std::vector<boost::shared_ptr<CLoggerImplConfig> > CRecords;

    // The singleton, created on first use under a process-wide spin lock.
    static CLoggerManager& instance();
    // Null before creation and after destruction at process exit.
    static CLoggerManager* existingInstance();

    CLogger* getFacilityLogger(const char* facility, const char* function, const char* file,
                               int32_t line, const std::string& levelText,
                               const char* defaultStreamSpec, const char* defaultLayoutSpec);

    void log_init();
    void log_reload(const std::string& processName, const char* function, const char* file,
                    int32_t line);
    void logInternal(const char* message, const char* function, const char* file, int32_t line);
    void logInternal(const std::string& message, const char* function, const char* file,
                     int32_t line) {
        logInternal(message.c_str(), function, file, line);
    }
    boost::shared_ptr<CLogStream> getStream(const std::string& name, const char* function,
                                            const char* file, int32_t line);
    void* loadPlugin(const std::string& description, const char* kind, const char* function,
                     const char* file, int32_t line);

    // Read access for the other parts.
    const std::string& executableDirectory() const { return m_executableDirectory; }
    const std::string& computerName() const { return m_computerName; }
    const std::string& executableName() const { return m_executableName; }
    const std::string& configFileName() const { return m_configFileName; }
    const std::string& defsFileName() const { return m_defsFileName; }
    const std::string& aliasFileName() const { return m_aliasFileName; }
    std::string processName() const;  // configured, else the executable's name
    CRegistry registrySnapshot();
    CRecords recordsSnapshot();
    std::set<std::string> definedNames();
    std::map<std::string, std::string> aliases();
    bool diagnosticLogEnabled() const { return m_diagnosticLog != 0; }
    // Number of reloads run so far (the first one included).
    LONG reloadGeneration() const { return m_reloadGeneration; }
    std::map<std::string, boost::shared_ptr<CLogStream> > streamCacheSnapshot();
    // For tests and tools: puts a stream into the cache under a name, so that
    // configuring resolves the name to it (until the next reload empties it).
    void primeStreamCache(const std::string& name, const boost::shared_ptr<CLogStream>& stream);

    // Configuration language (exposed for the configuration checker and tests).
    static bool readConfigLine(FILE* file, std::string& line);
    static std::vector<std::string> tokenizeLine(const std::string& line);
    std::string expandAliases(const std::string& text) const;

    // Watcher (configuration files polled by a thread of the manager).
    void log_update_thread_file_check();
    void stopWatcher();
    // For tests on platforms whose file systems keep no archive attribute:
    // replaces how the watcher reads and writes file attributes.
    typedef DWORD(WINAPI* CGetAttributes)(LPCSTR);
    typedef BOOL(WINAPI* CSetAttributes)(LPCSTR, DWORD);
    static void replaceAttributeAccess(CGetAttributes get, CSetAttributes set);

private:
    CLoggerManager();
    ~CLoggerManager();
    static void destroyAtExit();

    void readConfiguration();
    bool DefineParseRecursive(FILE* file, bool enabled, bool condition, int depth);
    void addConfigurationLine(const std::string& line);
    boost::shared_ptr<CLogStream> createStream(const std::string& name, const char* function,
                                               const char* file, int32_t line);
    void checkWatchedFile(const std::string& fileName, uint64_t& rememberedTime);
    void startWatcher();

    CRegistry m_registry;
    std::string m_configuredProcessName;
    CRecords m_records;
    std::set<std::string> m_definedNames;
    std::map<std::string, std::string> m_aliases;
    std::map<std::string, boost::shared_ptr<CLogStream> > m_streamCache;
    std::string m_executableDirectory;
    std::string m_configFileName;
    std::string m_defsFileName;
    std::string m_aliasFileName;
    uint64_t m_configTime;
    uint64_t m_defsTime;
    uint64_t m_aliasTime;
    CScopedHandle m_stopEvent;
    CScopedHandle m_doneEvent;
    std::string m_computerName;
    std::string m_executableName;
    CScopedHandle m_watcherThread;
    CLogStream_file* m_diagnosticLog;  // owned; deleted last among the streams
    CCriticalSection m_lock;
    volatile LONG m_reloadGeneration;

    friend class CManagerLock;
};

// Scoped hold of the manager's critical section.
class CManagerLock : boost::noncopyable {
public:
    explicit CManagerLock(CLoggerManager& manager) : m_lock(manager.m_lock) {}

private:
    CCriticalSectionLock m_lock;
};

}  // namespace NMurLogger
