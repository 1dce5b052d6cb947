// The logger manager: registry, configuration language, stream cache,
// plug-ins, diagnostic log and the configuration watcher.
#include "murlog/LoggerManager.h"

#include <process.h>
#include <share.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/algorithm/string/trim.hpp>

#include "murlog/LibraryLoad.h"
#include "murlog/LogLayoutManager.h"
#include "murlog/LogStream_console.h"
#include "murlog/LogStream_debugger.h"
#include "murlog/LogStream_file.h"
#include "murlog/LogStream_mailslot.h"
#include "murlog/_sysutil.h"

namespace NMurLogger {

namespace {

const char kSourceFile[] = "LoggerManager";
// Conditions nest by recursion; deeper nesting than this is treated as a
// nesting error so no file can exhaust the stack.
const int kMaxConditionDepth = 256;
// The watcher waits this long between rounds, so an edited configuration file is noticed within
// about five seconds unless pollWatchedFilesNow() wakes the thread earlier.
const DWORD kPollIntervalMs = 5000;
// Compared directly with FILETIME values in checkWatchedFile(), so a new value must be given in
// the same unit: seconds times 10,000,000.
const uint64_t kQuietPeriod = 3000000000ULL;  // 300 s in 100 ns units
// The longest time process exit waits for the watcher. Beyond it destroyAtExit() leaves the
// manager allocated instead of deleting it.
const DWORD kStopWaitMs = 1000;

// 0 means free and 1 means held; CSpinLock is what changes it.
volatile LONG s_creationLock = 0;
CLoggerManager* volatile s_instance = 0;  // set before the first reload runs
volatile LONG s_ready = 0;                 // set once the first reload is done
// Lets the creating thread through instance() while s_ready is still 0. Without it a nested call
// from that thread would spin on s_creationLock, which the same thread already holds.
volatile DWORD s_creatorThread = 0;
// checkWatchedFile() reads and sets attributes through these two pointers, so
// replaceAttributeAccess() can swap them. The last write time does not go through them.
CLoggerManager::CGetAttributes s_getAttributes = &GetFileAttributesA;
CLoggerManager::CSetAttributes s_setAttributes = &SetFileAttributesA;

// Not recursive: a thread that takes the same word twice spins forever, because nobody else can
// set it back to 0.
class CSpinLock {
public:
    explicit CSpinLock(volatile LONG& word) : m_word(word) {
        while (InterlockedExchange(&m_word, 1) != 0) Sleep(0);
    }
    ~CSpinLock() { InterlockedExchange(&m_word, 0); }

private:
    volatile LONG& m_word;
};

// The set is fixed and independent of the locale. Bytes above 127 are never white, whichever sign
// char has.
bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string formatMessage(const char* format, const std::string& a) {
    return (CLogFormat(format) % a).str();
}

std::string formatMessage(const char* format, const std::string& a, const std::string& b) {
    return (CLogFormat(format) % a % b).str();
}

std::string formatMessage(const char* format, const std::string& a, const std::string& b,
                          const std::string& c) {
    return (CLogFormat(format) % a % b % c).str();
}

// The text of the exception being handled, for a failure report.
std::string currentExceptionText() {
    // A bare throw needs an exception in flight; outside a catch block it ends the process through
    // std::terminate. Call this only while handling one.
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (const std::string& text) {
        // Streams raise plain std::string, which does not derive from std::exception. Without this
        // handler their reason would come out as "unknown exception".
        return text;
    } catch (...) {
        return "unknown exception";
    }
}

// Alias expansion of one stream list, pass by pass, within a bound on how
// much the expansion may add to the text (a few references that refer to each
// other again multiply with every pass).
class CAliasExpansion {
public:
    // Keeps a reference to the alias map, so the map must outlive the object. The limit is a
    // length in characters for the whole result of a pass, not for a single alias.
    CAliasExpansion(const std::map<std::string, std::string>& aliases, size_t limit)
        : m_aliases(aliases), m_limit(limit) {}

    // One pass into `result`; false, with the alias to blame in `tooLarge`,
    // when the result would grow past the bound.
    bool pass(const std::string& text, std::string& result, std::string& tooLarge) {
        // Splits at ';', replaces each reference by its text and puts the ';' back. With web
        // defined as DEBUGGER;a.log, the text AL:web;CONSOLE becomes DEBUGGER;a.log;CONSOLE; and a
        // reference inside the inserted text waits for the next pass.
        std::vector<std::string> pieces;
        NMurSysUtil_::splitString(pieces, text.c_str(), ';');
        for (const std::string& piece : pieces) {
            const bool isReference = piece.compare(0, 3, "AL:") == 0;
            const std::string name = isReference ? piece.substr(3) : std::string();
            std::map<std::string, std::string>::const_iterator alias = m_aliases.find(name);
            // A reference to an undefined alias drops out of the list without a message. For a
            // plain element the lookup used an empty name, and its result is not used.
            if (isReference && alias == m_aliases.end()) continue;
            const std::string& element = isReference ? alias->second : piece;
            if (isReference) m_lastAlias = name;
            // Tested before appending, so the result never exceeds the limit. The extra 1 stands
            // for the separator, counted even where a trailing '_' leaves it out.
            if (result.size() + element.size() + 1 > m_limit) {
                // Plain elements of a late pass came from earlier expansions.
                tooLarge = m_lastAlias;
                return false;
            }
            result += element;
            if (!isReference || name.empty() || name[name.size() - 1] != '_') result += ";";
        }
        return true;
    }

private:
    const std::map<std::string, std::string>& m_aliases;
    size_t m_limit;
    // Survives from one pass to the next, so one object has to serve all passes of an expansion.
    // Otherwise a late pass that holds only plain elements would have no alias to name.
    std::string m_lastAlias;
};

// The signature and calling convention are those _beginthreadex demands. The manager passed in
// must stay allocated until the thread has set the done event.
unsigned __stdcall watcherThreadMain(void* manager) {
    static_cast<CLoggerManager*>(manager)->log_update_thread_file_check();
    return 0;
}

// Off when the variable is undefined or exactly "0"; any other value switches the log on, and so
// does a variable that is defined but empty.
bool diagnosticLogSwitchedOn() {
    const DWORD size = GetEnvironmentVariableA("MURLOG_LOGGER_LOG", NULL, 0);
    if (size == 0) {
        // Defined but empty reports 0 with success; undefined reports not-found.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        char probe[2] = {0};
        // Clears the error so that the value read two lines below can come only from the second
        // query and not from something earlier.
        SetLastError(0);
        GetEnvironmentVariableA("MURLOG_LOGGER_LOG", probe, sizeof probe);
        return GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    }
    std::string value(size, '\0');
    GetEnvironmentVariableA("MURLOG_LOGGER_LOG", &value[0], size);
    // The reported size includes the terminating zero. For the value 0 it is 2, and without this
    // trim the two-character string would not equal "0" and the log would be switched on.
    value.resize(strlen(value.c_str()));
    return value != "0";
}

}  // namespace

// ---------------------------------------------------------------- life

CLoggerManager& CLoggerManager::instance() {
    // The usual path takes no lock. s_ready is set after the first reload, so other threads that
    // come earlier go on to the lock and wait there until the configuration is complete.
    if (s_ready) return *s_instance;
    // The creating thread reaches here again while the manager builds its
    // first configuration (streams ask for the executable's directory).
    if (s_instance && s_creatorThread == GetCurrentThreadId()) return *s_instance;
    CSpinLock guard(s_creationLock);
    // Tested again under the lock, because another thread may have created the manager while this
    // one was waiting. That also keeps the exit handler from being registered twice for one
    // manager.
    if (!s_instance) {
        s_creatorThread = GetCurrentThreadId();
        CLoggerManager* manager = new CLoggerManager();  // sets s_instance first thing
        atexit(&CLoggerManager::destroyAtExit);
        // Kept out of the constructor, so s_instance already points to a fully constructed object
        // when streams call back into instance().
        manager->log_init();
        InterlockedExchange(&s_ready, 1);
    }
    return *s_instance;
}

// Creates nothing. The result is null before the first instance() call and after the exit handler,
// and during construction it is a manager that is not finished yet, so callers must test it.
CLoggerManager* CLoggerManager::existingInstance() { return s_instance; }

void CLoggerManager::destroyAtExit() {
    CLoggerManager* manager = s_instance;
    InterlockedExchange(&s_ready, 0);
    // Decides who may free the manager: true means the watcher no longer touches it, false means
    // the wait ran out and the thread may still come back to its members.
    if (manager->stopWatcher()) {
        delete manager;  // streams may still report to the diagnostic log meanwhile
    } else {
        // The watcher is still inside a reload and comes back to the manager
        // when it leaves it (the remembered times, the stop event, the lock).
        // The streams close as usual, after that reload (the lock keeps the
        // two apart); the manager itself is left allocated on purpose: the
        // process is ending, and freeing it would pull its state from under
        // the watcher.
        manager->releaseLoggersAndStreams();
    }
    // Cleared last, so the streams closed above still find the manager when they report. From here
    // on the free logInternal() drops its messages.
    s_instance = 0;
}

// The stop and done events are manual-reset and the poll event is auto-reset. Stop must stay set,
// since both the watcher's main wait and stopRequested() look at it; a poll signal is used up by
// the round it starts. The remembered times start at 0, so the first look at a watched file counts
// as a change.
CLoggerManager::CLoggerManager()
    : m_configTime(0),
      m_defsTime(0),
      m_aliasTime(0),
      m_stopEvent(CreateEventA(NULL, TRUE, FALSE, NULL)),
      m_doneEvent(CreateEventA(NULL, TRUE, FALSE, NULL)),
      m_pollEvent(CreateEventA(NULL, FALSE, FALSE, NULL)),
      m_pollRequests(0),
      m_pollsServed(0),
      m_diagnosticLog(0),
      m_reloadGeneration(0),
      m_check(0),
      m_checkThread(0) {
    // Comes before any other work, so that code reached from this constructor and calling
    // instance() or existingInstance() gets this object instead of running into the creation lock.
    s_instance = this;
    m_computerName = NMurSysUtil_::getComputerName();
    m_executableDirectory = NMurSysUtil_::getModuleDirectory();
    m_configFileName = m_executableDirectory + "\\MurLog.conf";
    m_defsFileName = m_executableDirectory + "\\MurLog.defs";
    m_aliasFileName = m_executableDirectory + "\\MurLog.alias";
    if (diagnosticLogSwitchedOn()) {
        // The diagnostic log is optional. If its file cannot be opened the pointer stays null,
        // logInternal() writes nothing and the program starts as usual.
        try {
            m_diagnosticLog =
                new CLogStream_file(m_executableDirectory + "\\logger.log(4Mx4)", true, "", "", 0);
        } catch (...) {
            m_diagnosticLog = 0;
        }
    }
    m_executableName = NMurSysUtil_::pathRemoveExtension(NMurSysUtil_::getModuleName());
}

// Only run once the watcher has ended (destroyAtExit).
CLoggerManager::~CLoggerManager() {
    // Loggers and streams go before the diagnostic log, because a stream may still report while it
    // closes. In the opposite order that report would use a deleted object.
    releaseLoggersAndStreams();
    delete m_diagnosticLog;
    m_diagnosticLog = 0;
}

void CLoggerManager::releaseLoggersAndStreams() {
    CManagerLock lock(*this);
    // The registry owns the loggers, so the plain pointers handed out by getFacilityLogger() end
    // here unless a snapshot still shares them.
    m_registry.clear();
    m_streamCache.clear();
    Sleep(1);
}

void CLoggerManager::log_init() {
    // The first reload runs on the calling thread and is finished before the watcher starts, so
    // the two cannot compete for the first configuration.
    log_reload(std::string(), "NMurLogger::CLoggerManager::log_init", kSourceFile, 686);
    startWatcher();
}

// A name given to log_reload() takes precedence over the executable's name. Registry keys are
// built from this result.
std::string CLoggerManager::processName() const {
    return m_configuredProcessName.empty() ? m_executableName : m_configuredProcessName;
}

// ---------------------------------------------------------------- registry

CLogger* CLoggerManager::getFacilityLogger(const char* facility, const char* function,
                                           const char* file, int32_t line,
                                           const std::string& levelText,
                                           const char* defaultStreamSpec,
                                           const char* defaultLayoutSpec) {
    // The lock covers both the search and the creation, so two threads asking for the same
    // facility get one logger. The key joins process and facility: app and net give app.net.
    CManagerLock lock(*this);
    const std::string fullName = processName() + "." + facility;
    CRegistry::iterator found = m_registry.find(fullName);
    // An existing logger is returned as it is. The level and the default specifications of later
    // calls have no effect; those of the first call stay.
    if (found != m_registry.end()) return found->second.get();
    boost::shared_ptr<CLoggerImpl> logger(new CLoggerImpl(
        fullName, facility, lookupLogLevelByString(levelText, LOG_DEBUG),
        defaultStreamSpec ? defaultStreamSpec : "", defaultLayoutSpec ? defaultLayoutSpec : ""));
    // Entered before it is configured. configureLogger() catches failures, so even a logger with a
    // broken configuration stays registered and is tried again at the next reload.
    m_registry[fullName] = logger;
    configureLogger(*logger, function, file, line);
    // The registry keeps ownership and the caller must not delete the pointer. Reloads and renames
    // reuse the same object, so the pointer stays valid until the registry is cleared at exit.
    return logger.get();
}

// The map is copied under the lock, but its entries still point to the live loggers. The shared
// pointers keep those alive for as long as the copy exists.
CLoggerManager::CRegistry CLoggerManager::registrySnapshot() {
    CManagerLock lock(*this);
    return m_registry;
}

CLoggerManager::CRecords CLoggerManager::recordsSnapshot() {
    CManagerLock lock(*this);
    return m_records;
}

std::set<std::string> CLoggerManager::definedNames() {
    CManagerLock lock(*this);
    return m_definedNames;
}

std::map<std::string, std::string> CLoggerManager::aliases() {
    CManagerLock lock(*this);
    return m_aliases;
}

std::map<std::string, boost::shared_ptr<CLogStream> > CLoggerManager::streamCacheSnapshot() {
    CManagerLock lock(*this);
    return m_streamCache;
}

// Replaces an existing entry of that name. getStream() then returns this object instead of
// creating one, until the next reload empties the cache.
void CLoggerManager::primeStreamCache(const std::string& name,
                                      const boost::shared_ptr<CLogStream>& stream) {
    CManagerLock lock(*this);
    m_streamCache[name] = stream;
}

// ---------------------------------------------------------------- reload

// Whatever fails in here is reported and the reload goes on with what could
// be configured; the gate opens and the lock is released on every path.
void CLoggerManager::log_reload(const std::string& newProcessName, const char* function,
                                const char* file, int32_t line) {
    // From inside a log call (a stream or layout that asks for a reload), the
    // reload would wait for that call, or free the groups it is walking.
    if (NDispatchGate::dispatching()) {
        logInternal("ERROR: Reload skipped: asked for inside a log call", function, file, line);
        return;
    }
    // Declared before the lock, so destruction in reverse order releases the lock first and opens
    // the gate afterwards. Both last until the loggers have been configured again.
    const NDispatchGate::CClosure closedGate;
    CManagerLock lock(*this);
    try {
        resetAndReadConfiguration(newProcessName);
    } catch (...) {
        reportCurrentFailure("ERROR: Read configuration failed: %s", NULL, function, file, line);
    }
    // Counted even when reading failed, since the loggers have been reset by then and are
    // configured anew from whatever records were read.
    InterlockedIncrement(&m_reloadGeneration);
    for (CRegistry::value_type& entry : m_registry) configureLogger(*entry.second, function, file, line);
}

void CLoggerManager::resetAndReadConfiguration(const std::string& newProcessName) {
    for (CRegistry::value_type& entry : m_registry) entry.second->reset();
    // Emptying the cache makes getStream() build every stream afresh, including those that could
    // not be opened before.
    m_streamCache.clear();
    if (!newProcessName.empty()) {
        m_configuredProcessName = newProcessName;
        // Map keys cannot be changed in place, so a second map is filled and swapped in. With the
        // new name srv, app.net becomes srv.net while the logger object stays the same, which
        // keeps pointers held by callers valid. An empty new name skips this and keeps the current
        // one.
        CRegistry renamed;
        for (CRegistry::value_type& entry : m_registry) {
            entry.second->fullName = newProcessName + "." + entry.second->facility;
            renamed[entry.second->fullName] = entry.second;
        }
        m_registry.swap(renamed);
    }
    readConfiguration();
}

// A logger whose configuration fails keeps what it got before the failure;
// the failure is reported and the next logger is configured as usual.
void CLoggerManager::configureLogger(CLoggerImpl& logger, const char* function, const char* file,
                                     int32_t line) {
    try {
        // Success is logged after configure() returns, so a "Logger:" line in the diagnostic log
        // means that no exception left the configuration of that logger.
        logger.configure(m_records, function, file, line);
        logInternal(formatMessage("Logger: %s, %s", logger.fullName, lookupLogLevelName(logger.level)),
                    function, file, line);
    } catch (...) {
        reportCurrentFailure("ERROR: Configure logger failed: %s", logger.fullName.c_str(), function, file,
                             line);
    }
}

// Reports the exception being handled, after `subject` when one is given.
// Never raises: a report that cannot be made (no memory left) is dropped.
void CLoggerManager::reportCurrentFailure(const char* format, const char* subject, const char* function,
                                          const char* file, int32_t line) {
    try {
        const std::string reason = currentExceptionText();
        // With the subject app.net and the reason File Open failure, the %s becomes "app.net, File
        // Open failure". Without a subject it becomes the reason alone.
        logInternal(formatMessage(format, subject ? std::string(subject) + ", " + reason : reason), function,
                    file, line);
    } catch (...) {
    }
}

// ---------------------------------------------------------------- configuration language

bool CLoggerManager::readConfigLine(FILE* file, std::string& line, int32_t* lineNumber) {
    // Loops until a line is worth returning: empty lines and comment lines are read and passed
    // over. A line holding nothing but blanks is not skipped; it comes back as an empty string
    // with true, so callers have to cope with one.
    for (;;) {
        line.clear();
        // An int and not a char, so that EOF stays distinct from a byte of value 255.
        int c;
        // Tells a last line without a line break from the end of the file. The former is returned
        // normally, and the call after it finds nothing and returns false.
        bool any = false;
        while ((c = fgetc(file)) != EOF) {
            any = true;
            if (c == '\n') break;
            line.push_back(static_cast<char>(c));
        }
        if (!any) return false;  // end of file or read error
        // Counted before empty and comment lines are dropped, so the number is the one an editor
        // shows.
        if (lineNumber) ++*lineNumber;
        if (c == '\n' && line.empty()) continue;  // empty as read
        size_t begin = 0;
        while (begin < line.size() && isWhite(line[begin])) ++begin;
        size_t end = line.size();
        while (end > begin && isWhite(line[end - 1])) --end;
        line = line.substr(begin, end - begin);
        // Tested after trimming, so an indented ';' also starts a comment. A ';' further along the
        // line is ordinary text, as stream lists need it.
        if (!line.empty() && line[0] == ';') continue;
        return true;
    }
}

// Spaces and tabs separate tokens except between double quotes, and the quotes remain part of the
// token. The line net "a b.log" x gives net, "a b.log" with its quotes, and x. An unclosed quote
// runs to the end of the line.
std::vector<std::string> CLoggerManager::tokenizeLine(const std::string& line) {
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    bool inToken = false;
    for (char c : line) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t')) {
            if (inToken) tokens.push_back(token);
            token.clear();
            inToken = false;
            continue;
        }
        token.push_back(c);
        inToken = true;
    }
    if (inToken) tokens.push_back(token);
    return tokens;
}

// Reads m_aliases without taking the lock itself, and gives no sign when the expansion was cut
// short.
std::string CLoggerManager::expandAliases(const std::string& input) const {
    return expandAliases(input, m_aliases);
}

std::string CLoggerManager::expandAliases(const std::string& input,
                                          const std::map<std::string, std::string>& aliases,
                                          std::string* tooLarge) {
    // The bound is on growth: the length of the input is added, so a long list without references
    // never counts as too large.
    CAliasExpansion expansion(aliases, input.size() + kMaxExpandedAliasText);
    std::string text = input;
    // Ten passes allow aliases that refer to aliases and still end when they form a circle; an
    // alias defined as a reference to itself is simply left in the text. Input without AL: is
    // returned unchanged.
    for (int pass = 0; pass < 10 && text.find("AL:") != std::string::npos; ++pass) {
        std::string result;
        std::string blamed;
        if (!expansion.pass(text, result, blamed)) {
            // The partial result is dropped and the text of the last complete pass is returned, so
            // the caller still gets whole elements. This output is untouched when the bound holds.
            if (tooLarge) *tooLarge = blamed;
            break;
        }
        text.swap(result);
    }
    return text;
}

// One configuration file being read, with the containers it fills.
class CConfigReading {
public:
    // Holds references only, so everything passed in must outlive it. The nested calls of
    // DefineParseRecursive() share one object, and with it one file position and one line counter.
    CConfigReading(FILE* file_, const std::string& fileName_,
                   const std::set<std::string>& definedNames_,
                   const std::map<std::string, std::string>& aliases_,
                   CLoggerManager::CRecords& records_, std::vector<int32_t>* recordLines_)
        : file(file_),
          fileName(fileName_),
          line(0),
          definedNames(definedNames_),
          aliases(aliases_),
          records(records_),
          recordLines(recordLines_) {}

    FILE* file;
    const std::string& fileName;
    int32_t line;  // the physical line last read
    const std::set<std::string>& definedNames;
    const std::map<std::string, std::string>& aliases;
    CLoggerManager::CRecords& records;
    // Runs parallel to records: entry i is the line that produced record i. Null when nobody needs
    // the lines, as in an ordinary reload.
    std::vector<int32_t>* recordLines;
};

void CLoggerManager::readConfiguration() {
    readConfigurationFiles(m_configFileName, m_defsFileName, m_aliasFileName, m_definedNames,
                           m_aliases, m_records, 0);
}

void CLoggerManager::readConfigurationFiles(const std::string& confFile,
                                            const std::string& defsFile,
                                            const std::string& aliasFile,
                                            std::set<std::string>& definedNames,
                                            std::map<std::string, std::string>& aliases,
                                            CRecords& records, std::vector<int32_t>* recordLines) {
    // The order matters: conditions look up the defined names and stream lists look up the
    // aliases, so both must be complete before the main file is read. A missing definitions or
    // alias file just leaves its container empty.
    definedNames.clear();
    if (FILE* defs = _fsopen(defsFile.c_str(), "rt", _SH_DENYNO)) {
        std::string line;
        while (readConfigLine(defs, line)) definedNames.insert(line);
        fclose(defs);
    }
    aliases.clear();
    if (FILE* aliasStream = _fsopen(aliasFile.c_str(), "rt", _SH_DENYNO)) {
        std::string line;
        while (readConfigLine(aliasStream, line)) {
            // Runs of spaces shrink to one, so that splitting at a space yields neighbouring
            // words: "web   a.log" becomes web and a.log. A third word is ignored, and a later
            // line for the same alias replaces the earlier one.
            std::string reduced;
            for (char c : line)
                if (!(c == ' ' && !reduced.empty() && reduced[reduced.size() - 1] == ' '))
                    reduced.push_back(c);
            std::vector<std::string> words;
            NMurSysUtil_::splitString(words, reduced.c_str(), ' ');
            // A line of fewer than two words defines nothing.
            if (words.size() >= 2 && !words[0].empty()) aliases[words[0]] = words[1];
        }
        fclose(aliasStream);
    }
    // Cleared before the file is opened, so a main file that cannot be opened leaves no records
    // rather than those of the previous read.
    records.clear();
    if (recordLines) recordLines->clear();
    noteReadingPlace(confFile, 0);
    FILE* config = _fsopen(confFile.c_str(), "rt", _SH_DENYNO);
    if (!config) {
        logInternal(formatMessage("Config File Open Error: %s", confFile), "", "", 0);
        return;
    }
    CConfigReading reading(config, confFile, definedNames, aliases, records, recordLines);
    DefineParseRecursive(reading, true, true, 0);
    fclose(config);
}

void CLoggerManager::noteReadingPlace(const std::string& fileName, int32_t line) {
    // Does nothing outside a check. During one it keeps the place that captureCheckMessage()
    // attaches to each message.
    if (!m_check) return;
    m_check->currentFile = fileName;
    m_check->currentLine = line;
}

// Reads until the matching !ENDIF (true) or the end of the file (false), calling itself for each
// nested condition. `enabled` stands for the surrounding blocks and `condition` for this one, and
// a line counts when both hold. !ELSE flips only `condition`, so inside a switched-off outer block
// neither branch of an inner one takes effect.
bool CLoggerManager::DefineParseRecursive(CConfigReading& reading, bool enabled, bool condition,
                                          int depth) {
    std::string line;
    while (readConfigLine(reading.file, line, &reading.line)) {
        noteReadingPlace(reading.fileName, reading.line);
        if (line[0] == '!') {
            const std::vector<std::string> tokens = tokenizeLine(line);
            const std::string directive = tokens.empty() ? std::string() : tokens[0];
            const bool isIfdef = directive == "!IFDEF";
            if (isIfdef || directive == "!IFNDEF") {
                // Remembered here because the nested call moves reading.line forward, up to the
                // end of the file when !ENDIF is absent.
                const int32_t openedAt = reading.line;
                // A condition without a name counts as not defined, so !IFDEF is then false and
                // !IFNDEF true. Further words on the line are ignored.
                const bool defined = tokens.size() > 1 && reading.definedNames.count(tokens[1]) != 0;
                const bool nested = isIfdef ? defined : !defined;
                bool closed = false;
                // The outermost call has depth 0, so the deepest one allowed has depth 255.
                if (depth + 1 < kMaxConditionDepth) {
                    closed = DefineParseRecursive(reading, enabled && condition, nested, depth + 1);
                } else {
                    // At the end of the file all enclosing levels stop too, and each of them
                    // reports its own condition as not closed.
                    fseek(reading.file, 0, SEEK_END);  // too deep: treat as unbalanced
                }
                if (!closed) {
                    // A check shows the error where the unclosed condition opened.
                    noteReadingPlace(reading.fileName, openedAt);
                    logInternal(formatMessage("Perse error in \"%s\": Define nesting error. "
                                              "!ENDIF not found.",
                                              reading.fileName),
                                "", "", 0);
                }
            } else if (directive == "!ELSE") {
                condition = !condition;
            } else if (directive == "!ENDIF") {
                return true;
            }
            // Any line beginning with '!' ends here, even with an unknown directive, and is never
            // taken for a record.
            continue;
        }
        if (enabled && condition) addConfigurationLine(reading, line);
    }
    return false;
}

void CLoggerManager::addConfigurationLine(CConfigReading& reading, const std::string& line) {
    const std::vector<std::string> tokens = tokenizeLine(line);
    // A record needs the facility patterns and a stream list; the layout is optional and tokens
    // after it are ignored. Returning here adds neither a record nor a line number, which keeps
    // both lists in step.
    if (tokens.size() < 2) {
        logInternal("ERROR: Stream parameter not found: " + line,
                    "NMurLogger::CLoggerManager::DefineParseRecursive", kSourceFile, 509);
        return;
    }
    std::string tooLarge;
    // If the expansion was too large, the record is still added with the text of the last complete
    // pass, and the message below names the alias and the line.
    const std::string streams = expandAliases(tokens[1], reading.aliases, &tooLarge);
    if (!tooLarge.empty())
        logInternal((CLogFormat("ERROR: Alias expansion exceeds %u characters: AL:%s in line %d") %
                     static_cast<unsigned int>(kMaxExpandedAliasText) % tooLarge % reading.line)
                        .str(),
                    "NMurLogger::CLoggerManager::expandAliases", kSourceFile, __LINE__);
    std::vector<std::string> patternTexts;
    NMurSysUtil_::splitString(patternTexts, tokens[0].c_str(), ';');
    std::vector<CLoggerImplConfig::CFacilityPattern> patterns;
    for (const std::string& text : patternTexts) patterns.push_back(CLoggerImplConfig::CFacilityPattern(text));
    const std::string layout = tokens.size() > 2 ? tokens[2] : std::string();
    reading.records.push_back(boost::shared_ptr<CLoggerImplConfig>(new CLoggerImplConfig(patterns, streams, layout)));
    if (reading.recordLines) reading.recordLines->push_back(reading.line);
}

// ---------------------------------------------------------------- streams and plug-ins

boost::shared_ptr<CLogStream> CLoggerManager::getStream(const std::string& name,
                                                        const char* function, const char* file,
                                                        int32_t line) {
    // A check has its own cache, so looking at another folder leaves the running program's streams
    // alone. No lock is taken here, so the caller must hold the manager lock that guards both
    // caches.
    std::map<std::string, boost::shared_ptr<CLogStream> >& cache =
        m_check ? m_check->streams : m_streamCache;
    std::map<std::string, boost::shared_ptr<CLogStream> >::iterator cached = cache.find(name);
    if (cached != cache.end()) return cached->second;
    boost::shared_ptr<CLogStream> stream = createStream(name, function, file, line);
    // A null result is cached as well. A stream that cannot be opened is therefore tried and
    // reported once, not again for each logger that names it, until the cache is emptied.
    cache[name] = stream;
    return stream;
}

// Exact names are tested first, then prefixes, and whatever is left is a file name. Case matters:
// CONSOLE is the console, while console is a file called console.
EStreamKind CLoggerManager::classifyStreamName(const std::string& name) {
    if (name == ".default") return STREAM_DEFAULT_CONSOLE;
    if (name == "CONSOLE") return STREAM_CONSOLE;
    if (name == "DEBUGGER") return STREAM_DEBUGGER;
    if (name == "BREAK") return STREAM_BREAK;
    if (name.compare(0, 8, "MAILSLOT") == 0) return STREAM_MAILSLOT;
    if (name.compare(0, 4, "ASM:") == 0) return STREAM_NONE;
    return STREAM_FILE;
}

boost::shared_ptr<CLogStream> CLoggerManager::makeStream(EStreamKind kind, const std::string& name,
                                                         const char* function, const char* file,
                                                         int32_t line) {
    boost::shared_ptr<CLogStream> stream;
    // A check opens nothing and builds descriptions instead. Their constructor raises the same
    // kind of std::string as a real stream, so createStream() handles both alike.
    if (m_check) {
        if (kind != STREAM_NONE)
            stream.reset(new CLogStreamDescription(kind, name, m_check->folder, function, file, line));
        return stream;
    }
    switch (kind) {
        case STREAM_DEFAULT_CONSOLE:
        case STREAM_CONSOLE:
            stream.reset(new CLogStream_console(function, file, line));
            break;
        case STREAM_DEBUGGER:
            stream.reset(new CLogStream_debugger(function, file, line));
            break;
        case STREAM_BREAK:
            stream.reset(new CLogStream_break());
            break;
        case STREAM_MAILSLOT:
            stream.reset(new CLogStream_mailslot(name.c_str(), function, file, line));
            break;
        // Leaves the pointer null, which createStream() reports as "Disabled".
        case STREAM_NONE:
            break;
        case STREAM_FILE:
            stream.reset(new CLogStream_file(name, false, function, file, line));
            break;
    }
    return stream;
}

boost::shared_ptr<CLogStream> CLoggerManager::createStream(const std::string& name,
                                                           const char* function, const char* file,
                                                           int32_t line) {
    const EStreamKind kind = classifyStreamName(name);
    boost::shared_ptr<CLogStream> stream;
    try {
        stream = makeStream(kind, name, function, file, line);
    } catch (const std::string& reason) {
        logInternal(formatMessage("ERROR: Create new stream instance: %s, %s", name, reason), function,
                    file, line);
        stream.reset();
    }
    // Same stream as CONSOLE; only the message differs, with the kind and a fixed level added.
    if (kind == STREAM_DEFAULT_CONSOLE && stream) {
        logInternal((CLogFormat("Stream: %s, Console, %s, %s") % name % "Enabled" % "DEBUG").str(),
                    function, file, line);
        return stream;
    }
    logInternal(formatMessage("Stream: %s, %s", name, stream ? "Enabled" : "Disabled"), function,
                file, line);
    return stream;
}

namespace {

// A plug-in is named by its file name alone: a folder, a drive, a UNC or
// device prefix could point an elevated program at anyone's library.
bool isPlainLibraryName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos;
}

std::wstring wideText(const std::string& text) {
    // MultiByteToWideChar fails for a length of 0, so empty text is answered directly. With an
    // explicit length no terminator is counted, and the reported size is exactly that of the
    // result. A failed conversion gives an empty string.
    if (text.empty()) return std::wstring();
    const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0);
    if (size <= 0) return std::wstring();
    std::wstring wide(size, L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

// Takes the kind and the description. Each use appends a sentence with one more %s, so the joined
// format needs three arguments.
const char kPluginFailure[] = "Exception occurred while Loading %s : setting : %s : error message : ";

}  // namespace

void* CLoggerManager::loadPlugin(const std::string& description, const char* kind,
                                 const char* function, const char* file, int32_t line) {
    std::vector<std::string> parts;
    NMurSysUtil_::splitString(parts, description.c_str(), ':');
    // The parts are a prefix that is not examined here, the library, the exported function and its
    // argument: ASM:fmt.dll:create:short calls create("short") in fmt.dll. Any other count returns
    // null without a message, so the argument cannot contain a ':'.
    if (parts.size() != 4) return 0;
    if (!isPlainLibraryName(parts[1])) {
        logInternal(formatMessage((std::string(kPluginFailure) +
                                   "plug-in %s refused: only a file name beside the program is taken.").c_str(),
                                  kind, description, parts[1]),
                    function, file, line);
        return 0;
    }
    // The thread is compared too, so that only the thread running the check is diverted to the
    // checked folder.
    const bool checking = m_checkThread != 0 && m_checkThread == GetCurrentThreadId();
    const std::string folder = checking ? m_check->folder : m_executableDirectory;
    const std::wstring path = wideText(folder + "\\" + parts[1]);
    // The checker reads the plug-in's export table as data: it never runs the
    // code of a folder it was asked to look at.
    if (checking) {
        const NMurSysUtil_::EExportLookup found = NMurSysUtil_::findExportByName(path, parts[2]);
        if (found == NMurSysUtil_::EXPORT_NO_FILE || found == NMurSysUtil_::EXPORT_NO_IMAGE) {
            logInternal(formatMessage((std::string(kPluginFailure) + "LoadLibraly(%s) Failure.").c_str(), kind,
                                      description, parts[1]),
                        function, file, line);
            return 0;
        }
        if (found == NMurSysUtil_::EXPORT_MISSING) {
            logInternal(formatMessage((std::string(kPluginFailure) + "GetProcAddress(%s) Failure.").c_str(), kind,
                                      description, parts[2]),
                        function, file, line);
            return 0;
        }
        // What the plug-in's layout would do is its own; the check shows the group.
        return new CLogLayoutManager();
    }
    // An empty path means the name could not be converted; it is handled like a library that
    // failed to load.
    HMODULE library = path.empty() ? NULL : NMurSysUtil_::loadLibraryByFullPath(path);
    if (!library) {
        logInternal(formatMessage((std::string(kPluginFailure) + "LoadLibraly(%s) Failure.").c_str(), kind,
                                  description, parts[1]),
                    function, file, line);
        return 0;
    }
    // The export is found by name alone and nothing verifies its type, so a plug-in has to provide
    // exactly this signature and calling convention.
    typedef void*(__cdecl * CFactory)(const char*);
    CFactory factory = reinterpret_cast<CFactory>(
        reinterpret_cast<void*>(GetProcAddress(library, parts[2].c_str())));
    if (!factory) {
        // Released only on this path, where none of the plug-in's functions has been called. Once
        // the factory has run, what it returned may depend on code in the library.
        FreeLibrary(library);
        logInternal(formatMessage((std::string(kPluginFailure) + "GetProcAddress(%s) Failure.").c_str(), kind,
                                  description, parts[2]),
                    function, file, line);
        return 0;
    }
    // The library stays loaded for the life of the process.
    return factory(parts[3].c_str());
}

// ---------------------------------------------------------------- diagnostic log

void CLoggerManager::logInternal(const char* message, const char* function, const char* file,
                                 int32_t line) {
    // During a check the messages of the checking thread become part of its result, while other
    // threads still write to the diagnostic log. No thread has the id 0, so 0 can mean that no
    // check is running.
    if (m_checkThread != 0 && m_checkThread == GetCurrentThreadId()) {
        captureCheckMessage(message);
        return;
    }
    if (m_diagnosticLog) writeLoggerRecord(*m_diagnosticLog, LOG_WARN, message, function, file, line);
}

// Lets streams report without creating a manager. When none exists, the message is dropped.
void logInternal(const char* message, const char* function, const char* file, int32_t line) {
    if (CLoggerManager* manager = CLoggerManager::existingInstance())
        manager->logInternal(message, function, file, line);
}

// ---------------------------------------------------------------- watcher

void CLoggerManager::startWatcher() {
    // _beginthreadex reports failure as 0, unlike _beginthread, which returns -1.
    const uintptr_t thread = _beginthreadex(NULL, 0, &watcherThreadMain, this, 0, NULL);
    m_watcherThread.reset(reinterpret_cast<HANDLE>(thread));
}

bool CLoggerManager::stopWatcher() {
    if (!m_watcherThread.valid()) return true;
    SetEvent(m_stopEvent.get());
    // Either signal will do. The done event comes when the thread has finished with the manager,
    // and the thread handle covers a thread that ended without setting it.
    const HANDLE waitables[2] = {m_doneEvent.get(), m_watcherThread.get()};
    const DWORD ended = WaitForMultipleObjects(2, waitables, FALSE, kStopWaitMs);
    // A timeout and a failed wait are both answered with false, so the caller does not free a
    // manager the thread may still be using.
    if (ended != WAIT_OBJECT_0 && ended != WAIT_OBJECT_0 + 1) return false;
    m_watcherThread.reset();
    return true;
}

bool CLoggerManager::pollWatchedFilesNow(DWORD timeoutMs) {
    // Takes a numbered ticket and waits until the watcher has served that number. A false result
    // means only that the time ran out; the round may still take place later.
    const LONG request = InterlockedIncrement(&m_pollRequests);
    SetEvent(m_pollEvent.get());
    const DWORD start = GetTickCount();
    while (InterlockedCompareExchange(&m_pollsServed, 0, 0) < request) {
        // The unsigned difference stays correct when the tick counter wraps around to 0.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(1);
    }
    return true;
}

void CLoggerManager::log_update_thread_file_check() {
    const HANDLE wakers[2] = {m_stopEvent.get(), m_pollEvent.get()};
    // Without a poll event the thread waits for the stop event alone, and requests are served by
    // the regular rounds.
    const DWORD count = m_pollEvent.valid() ? 2 : 1;
    // With both events set the lower index is returned, so a stop takes precedence over a poll. A
    // timeout starts a round just as a poll does.
    while (WaitForMultipleObjects(count, wakers, FALSE, kPollIntervalMs) != WAIT_OBJECT_0) {
        // Read before the files are looked at. If the count is 3 now and a fourth request arrives
        // during the round, 3 is published as served; the fourth caller keeps waiting, and the
        // poll event it set starts another round.
        const LONG requested = InterlockedCompareExchange(&m_pollRequests, 0, 0);
        if (!checkWatchedFiles()) break;
        InterlockedExchange(&m_pollsServed, requested);
    }
    ResetEvent(m_stopEvent.get());
    // Must remain the thread's last use of the manager: as soon as this event is set,
    // destroyAtExit() may delete it.
    SetEvent(m_doneEvent.get());
}

// False when a stop came: a reload can outlast the stop wait, and the manager
// may be on its way out by the time it ends, so no further file is begun.
bool CLoggerManager::checkWatchedFiles() {
    // Pairs each file with its own remembered time. Every changed file causes its own reload, and
    // each reload reads all three files.
    const struct {
        const std::string* fileName;
        uint64_t* rememberedTime;
    } files[] = {{&m_configFileName, &m_configTime},
                 {&m_defsFileName, &m_defsTime},
                 {&m_aliasFileName, &m_aliasTime}};
    for (const auto& watched : files) {
        if (stopRequested()) return false;
        checkWatchedFile(*watched.fileName, *watched.rememberedTime);
    }
    return true;
}

bool CLoggerManager::stopRequested() const {
    // A zero timeout asks without waiting. The event is manual-reset, so asking does not use up
    // the signal the watcher's main wait needs.
    return WaitForSingleObject(m_stopEvent.get(), 0) == WAIT_OBJECT_0;
}

void CLoggerManager::replaceAttributeAccess(CGetAttributes get, CSetAttributes set) {
    s_getAttributes = get ? get : &GetFileAttributesA;
    s_setAttributes = set ? set : &SetFileAttributesA;
}

void CLoggerManager::checkWatchedFile(const std::string& fileName, uint64_t& rememberedTime) {
    // A file is watched only while its archive attribute is clear. Once set, the file is passed
    // over without a look at its time, until someone clears the attribute again.
    const DWORD attributes = s_getAttributes(fileName.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_ARCHIVE)) return;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(fileName.c_str(), GetFileExInfoStandard, &data)) return;
    const uint64_t lastWrite =
        (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    // Any difference counts, not just a later time, so putting an older copy back also reloads.
    if (lastWrite != rememberedTime) {
        // Stored before the reload, so a configuration that fails to read is not loaded again in
        // every round but only after the next change.
        rememberedTime = lastWrite;
        log_reload(std::string(), "NMurLogger::CLoggerManager::log_update_thread_file_check",
                   kSourceFile, 320);
    }
    const uint64_t now = NMurSysUtil_::getSystemTimeAsFileTime();
    // A file written at 12:00:00 is marked by the first round after 12:05:00. One that was already
    // older when first seen is reloaded and marked in the same call.
    if (rememberedTime + kQuietPeriod < now) {
        // Read again because a reload may have taken place since the first look. Only the archive
        // bit is added; the other attributes are written back as they are now.
        const DWORD current = s_getAttributes(fileName.c_str());
        if (current != INVALID_FILE_ATTRIBUTES)
            s_setAttributes(fileName.c_str(), current | FILE_ATTRIBUTE_ARCHIVE);
    }
}

// ---------------------------------------------------------------- configuration check

namespace {

const char kCheckFunction[] = "NMurLogger::CLoggerManager::checkConfiguration";

// Judges a full path, so ':' and the slashes are not in the list. The cast keeps bytes above 127,
// negative where char is signed, from passing as control characters.
bool hasInvalidNameCharacter(const std::string& path) {
    for (char c : path)
        if (static_cast<unsigned char>(c) < 32 || strchr("<>|?*\"", c)) return true;
    return false;
}

// The error with which opening a log file of this full name would fail, as far
// as it shows without opening it; 0 when nothing speaks against it.
DWORD predictedOpenError(const std::string& fileName) {
    if (hasInvalidNameCharacter(fileName)) return ERROR_INVALID_NAME;
    std::string directory = NMurSysUtil_::pathDirectory(fileName);
    // A bare "D:" means the current directory of that drive, so the backslash is added to ask
    // about its root.
    if (!directory.empty() && directory[directory.size() - 1] == ':') directory += '\\';
    const DWORD directoryAttributes = GetFileAttributesA(directory.c_str());
    if (directoryAttributes == INVALID_FILE_ATTRIBUTES ||
        !(directoryAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_PATH_NOT_FOUND;
    // A file that does not exist yet is no error, provided its directory does. An existing one
    // fails when it is a directory or read-only.
    const DWORD attributes = GetFileAttributesA(fileName.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return ERROR_ACCESS_DENIED;
    return 0;
}

}  // namespace

CLogStreamDescription::CLogStreamDescription(EStreamKind kind_, const std::string& name_,
                                             const std::string& directory, const char* function,
                                             const char* file, int32_t line)
    : kind(kind_), name(name_), sendBufferSize(0) {
    // Neutral values for the kinds that have no file settings; describeFile() replaces them. Both
    // describe methods may raise an exception, and then no description comes into being.
    settings.sizeRotation = settings.dayRotation = false;
    settings.maxSize = settings.count = 0;
    if (kind == STREAM_FILE) describeFile(directory, function, file, line);
    if (kind == STREAM_MAILSLOT) describeMailslot(function, file, line);
}

// A description is only looked at, so no record is written anywhere.
bool CLogStreamDescription::write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD,
                                  const char*, const char*, int32_t, int32_t, const char*,
                                  const CRecordOptions&) {
    return false;
}

// The order of messages and failures follows the file stream's constructor.
void CLogStreamDescription::describeFile(const std::string& directory, const char* function,
                                         const char* file, int32_t line) {
    settings = CLogStream_file::parseStreamName(name);
    fileName = CLogStream_file::makeFileName(settings.name, directory);
    if (fileName.empty()) {
        logInternal("CLogStream_file no filename.", function, file, line);
        throw std::string("File Open failure");
    }
    // The error is reported now but raised only at the end, after the mutex name has been
    // examined. When both are bad, both messages appear and the exception is the one about the
    // mutex.
    const DWORD openError = predictedOpenError(fileName);
    if (openError)
        logInternal(CLogStream_file::openFailureText(fileName, openError), function, file, line);
    if (CLogStream_file::makeFileMutexName(settings.name).empty()) {
        logInternal(mutexOpenFailureText("file", settings.name, ERROR_FILENAME_EXCED_RANGE), function,
                    file, line);
        throw std::string("Mutex Open failure");
    }
    if (openError) throw std::string("File Open failure");
}

// Whether the mailslot exists is the receiver's business at run time; only
// the name is judged here.
void CLogStreamDescription::describeMailslot(const char* function, const char* file, int32_t line) {
    // The buffer size depends on whether the name begins with "\\.": 20480 bytes for this
    // computer, 424 otherwise. An empty name means that none could be formed and is raised as a
    // failure.
    mailslotName = CLogStream_mailslot::makeMailslotName(name.c_str(), function, file, line);
    sendBufferSize = CLogStream_mailslot::sendBufferSizeFor(mailslotName);
    if (mailslotName.empty()) throw std::string("File Open failure");
}

// Points the manager at a check for the life of the scope. Plug-ins are
// looked for in the checked folder, as the checked program would find them
// beside itself, and read there, never loaded.
class CCheckSession : boost::noncopyable {
public:
    CCheckSession(CLoggerManager& manager, CConfigurationCheck& check) : m_manager(manager) {
        // The check is set before the thread id and removed after it, so a matching thread id
        // implies that m_check can be used. The class is not copyable because the destructor of a
        // copy would end the check early.
        m_manager.m_check = &check;
        m_manager.m_checkThread = GetCurrentThreadId();
    }
    ~CCheckSession() {
        m_manager.m_checkThread = 0;
        m_manager.m_check = 0;
    }

private:
    CLoggerManager& m_manager;
};

void CLoggerManager::checkConfiguration(const std::string& folder, const std::string& checkedProcess,
                                        const std::vector<CCheckFacility>& facilities,
                                        CConfigurationCheck& check) {
    // Held for the whole check, because m_check redirects getStream() and makeStream() whichever
    // thread calls. Reloads and new loggers wait until the session has ended.
    CManagerLock lock(*this);
    check.folder = folder;
    check.configFileName = folder + "\\MurLog.conf";
    check.defsFileName = folder + "\\MurLog.defs";
    check.aliasFileName = folder + "\\MurLog.alias";
    check.messages.clear();
    check.loggers.clear();
    check.streams.clear();
    check.currentLine = 0;
    check.skipRepeatedMessages = false;
    // Has to begin before the files are read, so that messages about them land in the check. The
    // containers not emptied above are cleared by readConfigurationFiles().
    CCheckSession session(*this, check);
    readConfigurationFiles(check.configFileName, check.defsFileName, check.aliasFileName,
                           check.definedNames, check.aliases, check.records, &check.recordLines);
    // Comes before the facility loggers, so that a problem is first noted with its line and its
    // repetition can then be dropped.
    checkRecordStreams();
    checkFacilityLoggers(checkedProcess, facilities);
}

// Every record's streams and plug-in, whether or not a logger takes the
// record, so that each problem is placed on its own line.
void CLoggerManager::checkRecordStreams() {
    for (size_t i = 0; i < m_check->records.size(); ++i) {
        noteReadingPlace(m_check->configFileName, m_check->recordLines[i]);
        const CLoggerImplConfig& record = *m_check->records[i];
        // A throwaway logger that is never registered; it serves to send the record's streams and
        // layout through the normal path. Streams made on the way stay in the check's cache.
        CLoggerImpl probe(std::string(), std::string(), LOG_DEBUG, std::string(), std::string());
        probe.attachStreams(LOG_DEBUG, record.streamSpec, record.layoutSpec, kCheckFunction,
                            kSourceFile, m_check->recordLines[i]);
    }
}

// The program's loggers, configured as their creation would configure them.
// Problems met here were already placed on their lines.
void CLoggerManager::checkFacilityLoggers(const std::string& checkedProcess,
                                          const std::vector<CCheckFacility>& facilities) {
    noteReadingPlace(m_check->configFileName, 0);
    m_check->skipRepeatedMessages = true;
    for (const CCheckFacility& facility : facilities) {
        const std::string fullName = checkedProcess + "." + facility.facility;
        // A facility listed twice is configured once, with the source place of its first entry.
        if (m_check->loggers.count(fullName)) continue;
        boost::shared_ptr<CLoggerImpl> logger(new CLoggerImpl(
            fullName, facility.facility, lookupLogLevelByString(std::string(), LOG_DEBUG), "", ""));
        logger->configure(m_check->records, "", facility.sourceFile, facility.line);
        // Kept in the check's own map; the running program's registry is not touched.
        m_check->loggers[fullName] = logger;
    }
}

void CLoggerManager::captureCheckMessage(const char* message) {
    const std::string text = message ? message : "";
    // Compares the text alone, not the place, so a message already noted at its line is not added
    // again without one.
    if (m_check->skipRepeatedMessages)
        for (const CCheckMessage& seen : m_check->messages)
            if (seen.text == text) return;
    const CCheckMessage captured = {m_check->currentFile, m_check->currentLine, text};
    m_check->messages.push_back(captured);
}

}  // namespace NMurLogger
