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

#include "murlog/LogStream.h"
#include "murlog/LogStream_file.h"
#include "murlog/MurLog.h"
#include "murlog/ScopedHandle.h"

namespace NMurLogger {

class CLoggerImplConfig;
class CConfigReading;

// The kinds of stream a stream name can ask for.
enum EStreamKind {
    STREAM_DEFAULT_CONSOLE,  // ".default"
    STREAM_CONSOLE,
    STREAM_DEBUGGER,
    STREAM_BREAK,
    STREAM_MAILSLOT,
    STREAM_NONE,  // "ASM:..."
    STREAM_FILE
};

// What a stream name would make, worked out without opening anything: the
// stand-in of a stream while a configuration is checked. Its constructor
// raises the failure text the real stream's constructor would raise, after
// the same diagnostic messages, as far as they can be told beforehand.
class CLogStreamDescription : public CLogStream {
public:
    CLogStreamDescription(EStreamKind kind, const std::string& name, const std::string& directory,
                          const char* function, const char* file, int32_t line);
    // Never writes.
    bool write(const std::string& line, SYSTEMTIME time, const char* facility, DWORD processId,
               DWORD threadId, const char* function, const char* file, int32_t sourceLine,
               int32_t level, const char* message, const CRecordOptions& options) override;

    EStreamKind kind;
    std::string name;          // the stream name as configured
    std::string fileName;      // files: the full name of the log file
    CFileStreamSettings settings;  // files: rotation settings
    std::string mailslotName;  // mailslots: the platform name
    size_t sendBufferSize;     // mailslots

private:
    void describeFile(const std::string& directory, const char* function, const char* file,
                      int32_t line);
    void describeMailslot(const char* function, const char* file, int32_t line);
};

// One diagnostic message of a configuration check, with the place in the
// configuration files that was being read (or configured) when it came.
struct CCheckMessage {
    std::string fileName;
    int32_t line;
    std::string text;
};

// A facility logger of the checked program: facility, source file and line
// of its creation.
struct CCheckFacility {
    const char* facility;
    const char* sourceFile;
    int32_t line;
};

// The outcome of checking the configuration files of another folder. Nothing
// in it is live: its loggers are not registered and its streams never write.
struct CConfigurationCheck {
    std::string folder;
    std::string configFileName;
    std::string defsFileName;
    std::string aliasFileName;
    std::vector<CCheckMessage> messages;
    std::set<std::string> definedNames;
    std::map<std::string, std::string> aliases;
    std::vector<boost::shared_ptr<CLoggerImplConfig> > records;
    std::vector<int32_t> recordLines;  // the configuration file's line of each record
    std::map<std::string, boost::shared_ptr<CLoggerImpl>, CFullNameLess> loggers;
    std::map<std::string, boost::shared_ptr<CLogStream> > streams;  // descriptions, by name

    // Where captured messages are placed; set by the reading and the check.
    std::string currentFile;
    int32_t currentLine;
    bool skipRepeatedMessages;
};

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
    // lineNumber, when given, counts every physical line consumed.
    static bool readConfigLine(FILE* file, std::string& line, int32_t* lineNumber = 0);
    static std::vector<std::string> tokenizeLine(const std::string& line);
    std::string expandAliases(const std::string& text) const;
    // Expansion stops at kMaxExpandedAliasText characters: the text of the
    // last pass within the bound is kept, and `tooLarge` (when given) gets the
    // name of the alias whose text would have passed it.
    static std::string expandAliases(const std::string& text,
                                     const std::map<std::string, std::string>& aliases,
                                     std::string* tooLarge = 0);
    static constexpr size_t kMaxExpandedAliasText = 65536;
    static EStreamKind classifyStreamName(const std::string& name);

    // Reads the configuration files of `folder` as this manager reads its own
    // and configures one logger per facility of `processName` against them,
    // capturing every diagnostic message with its place. Streams are only
    // described, never made; plug-in libraries are loaded. The live registry,
    // records, names, aliases and stream cache stay untouched.
    void checkConfiguration(const std::string& folder, const std::string& processName,
                            const std::vector<CCheckFacility>& facilities,
                            CConfigurationCheck& check);

    // Watcher (configuration files polled by a thread of the manager).
    void log_update_thread_file_check();
    // True when the watcher has ended (or never ran); one that is still busy
    // after the wait (inside a reload) keeps running.
    bool stopWatcher();
    // For tests: wakes the watcher for a poll now, and waits until a poll that
    // began after the call has ended (false when none did within timeoutMs).
    bool pollWatchedFilesNow(DWORD timeoutMs);
    // For tests on platforms whose file systems keep no archive attribute:
    // replaces how the watcher reads and writes file attributes.
    typedef DWORD(WINAPI* CGetAttributes)(LPCSTR);
    typedef BOOL(WINAPI* CSetAttributes)(LPCSTR, DWORD);
    static void replaceAttributeAccess(CGetAttributes get, CSetAttributes set);

private:
    CLoggerManager();
    ~CLoggerManager();
    static void destroyAtExit();
    void releaseLoggersAndStreams();
    void resetAndReadConfiguration(const std::string& newProcessName);
    void configureLogger(CLoggerImpl& logger, const char* function, const char* file, int32_t line);
    void reportCurrentFailure(const char* format, const char* subject, const char* function,
                              const char* file, int32_t line);

    void readConfiguration();
    void readConfigurationFiles(const std::string& confFile, const std::string& defsFile,
                                const std::string& aliasFile, std::set<std::string>& definedNames,
                                std::map<std::string, std::string>& aliases, CRecords& records,
                                std::vector<int32_t>* recordLines);
    bool DefineParseRecursive(CConfigReading& reading, bool enabled, bool condition, int depth);
    void addConfigurationLine(CConfigReading& reading, const std::string& line);
    void noteReadingPlace(const std::string& fileName, int32_t line);
    boost::shared_ptr<CLogStream> createStream(const std::string& name, const char* function,
                                               const char* file, int32_t line);
    boost::shared_ptr<CLogStream> makeStream(EStreamKind kind, const std::string& name,
                                             const char* function, const char* file, int32_t line);
    void captureCheckMessage(const char* message);
    void checkRecordStreams();
    void checkFacilityLoggers(const std::string& processName,
                              const std::vector<CCheckFacility>& facilities);
    bool checkWatchedFiles();
    bool stopRequested() const;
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
    CScopedHandle m_pollEvent;        // tests: wakes the watcher for a poll
    volatile LONG m_pollRequests;     // tests: polls asked for so far
    volatile LONG m_pollsServed;      // the last request seen at the start of a finished poll
    std::string m_computerName;
    std::string m_executableName;
    CScopedHandle m_watcherThread;
    CLogStream_file* m_diagnosticLog;  // owned; deleted last among the streams
    CCriticalSection m_lock;
    volatile LONG m_reloadGeneration;
    // Set while checkConfiguration runs (under the critical section): its
    // thread's diagnostic messages are captured, and stream names resolve to
    // descriptions in the check's own cache.
    CConfigurationCheck* m_check;
    volatile DWORD m_checkThread;

    friend class CManagerLock;
    friend class CCheckSession;
};

// Scoped hold of the manager's critical section. Its holder's log calls pass
// the dispatch gate: a reload closes the gate before it waits for this lock,
// and cannot begin before the holder lets go.
class CManagerLock : boost::noncopyable {
public:
    explicit CManagerLock(CLoggerManager& manager) : m_lock(manager.m_lock) {}

private:
    CCriticalSectionLock m_lock;
    NDispatchGate::CPass m_pass;
};

}  // namespace NMurLogger
