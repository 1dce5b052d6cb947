// MurLog: loggers, levels, the facility registry and message formatting.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "murlog/FacilityMatcher.h"

namespace NMurLogger {

// A smaller number is more severe; a threshold T admits a level L when L <= T.
enum ELogLevel {
    LOG_DISABLED = 0,
    LOG_FATAL = 1,
    LOG_ERROR = 4,
    LOG_WARN = 5,
    LOG_INFO = 7,
    LOG_DEBUG = 8,
    LOG_DUMP = 13
};

typedef std::vector<std::string> CRecordOptions;

class CLogLayoutManager;
class CLogStream;

// One stream group of a logger: a layout with the streams it feeds.
struct CStreamGroup {
    boost::shared_ptr<CLogLayoutManager> layout;
    std::vector<boost::shared_ptr<CLogStream> > streams;
};

// Raised by logOrThrow when a record was not taken by every group and stream.
class CRecordException {
public:
    CRecordException() : m_value(false) {}
    bool value() const { return m_value; }

private:
    bool m_value;
};

class CLogger : boost::noncopyable {
public:
    CLogger() : level(LOG_DEBUG) {}
    constexpr explicit CLogger(int32_t initialLevel) : level(initialLevel) {}
    virtual ~CLogger() {}
    virtual bool dispatch(int32_t recordLevel, SYSTEMTIME time, const char* fullName, DWORD processId,
                          DWORD threadId, const char* text, const char* function, const char* file,
                          int32_t line, const CRecordOptions& options) = 0;
    virtual void logOrThrow(int32_t recordLevel, const char* text, const char* function,
                            const char* file, int32_t line) = 0;
    virtual void dispatchAll(SYSTEMTIME time, const char* fullName, DWORD processId, DWORD threadId,
                             const char* function, const char* file, int32_t line,
                             int32_t recordLevel, int32_t levelOffset, const char* text,
                             const CRecordOptions& options) = 0;
    virtual void log(int32_t recordLevel, int32_t levelOffset, const char* text, const char* function,
                     const char* file, int32_t line) = 0;

    // Read without a lock by every statement: it must stay first after the vtable.
    volatile int32_t level;
};

// One logger line of the configuration: patterns, streams and layout.
class CLoggerImplConfig {
public:
    class CFacilityPattern {
    public:
        explicit CFacilityPattern(const std::string& text);

        boost::shared_ptr<CFacilityMatcher> matcher;
        int32_t level;
        bool include;
    };

    CLoggerImplConfig(const std::vector<CFacilityPattern>& patterns_, const std::string& streamSpec_,
                      const std::string& layoutSpec_)
        : streamSpec(streamSpec_), layoutSpec(layoutSpec_), patterns(patterns_) {}

    std::string streamSpec;
    std::string layoutSpec;
    std::vector<CFacilityPattern> patterns;
};

class CLoggerImpl : public CLogger {
public:
    CLoggerImpl(const std::string& fullName, const std::string& facility, int32_t defaultLevel,
                const std::string& defaultStreamSpec, const std::string& defaultLayoutSpec);
    ~CLoggerImpl() override;

    bool dispatch(int32_t recordLevel, SYSTEMTIME time, const char* fullName, DWORD processId,
                  DWORD threadId, const char* text, const char* function, const char* file,
                  int32_t line, const CRecordOptions& options) override;
    void logOrThrow(int32_t recordLevel, const char* text, const char* function, const char* file,
                    int32_t line) override;
    void dispatchAll(SYSTEMTIME time, const char* fullName, DWORD processId, DWORD threadId,
                     const char* function, const char* file, int32_t line, int32_t recordLevel,
                     int32_t levelOffset, const char* text, const CRecordOptions& options) override;
    void log(int32_t recordLevel, int32_t levelOffset, const char* text, const char* function,
             const char* file, int32_t line) override;

    // Configuration (facility patterns); runs under the manager's critical section.
    void configure(const std::vector<boost::shared_ptr<CLoggerImplConfig> >& records,
                   const char* function, const char* file, int32_t line);
    bool applyConfig(const std::vector<boost::shared_ptr<CLoggerImplConfig> >& records,
                     const char* function, const char* file, int32_t line, const std::string& name);
    void attachStreams(int32_t attachLevel, const std::string& streamSpec,
                       const std::string& layoutSpec, const char* function, const char* file,
                       int32_t line);
    // Drops every stream group and sets the level to DISABLED (reload).
    void reset();

    std::string fullName;
    std::string facility;
    std::vector<CStreamGroup> streamGroups;
    std::string defaultStreamSpec;
    std::string defaultLayoutSpec;
    int32_t defaultLevel;

private:
    bool dispatchToGroup(const CStreamGroup& group, int32_t recordLevel, int32_t levelOffset,
                         SYSTEMTIME time, const char* fullName, DWORD processId, DWORD threadId,
                         const char* text, const char* function, const char* file, int32_t line,
                         const CRecordOptions& options);
};

int32_t lookupLogLevelByString(const std::string& text, int32_t defaultLevel);
const char* lookupLogLevelName(int32_t level);

CLogger* getFacilityLogger(const char* facility, const char* function, const char* file, int32_t line,
                           const std::string& levelText, const char* defaultStreamSpec,
                           const char* defaultLayoutSpec);

// The registry's key order: byte-wise signed compare where "." sorts before all.
struct CFullNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Process-wide dispatch gate: a reload sets the pause flag and waits for the
// in-flight count to drain; a log call counts itself in, then tests the flag.
// A thread that is already through the gate (a log call nested in a
// dispatch), holds it closed (a reload's own lines) or holds the manager's
// lock (which a closing reload waits for) passes without waiting: it would
// otherwise wait for itself, or for the reload that waits for it.
namespace NDispatchGate {
void enter();
void leave();
void close();  // pause, then wait until nothing is in flight
void open();
// Whether this thread is inside a dispatch.
bool dispatching();

// This thread passes the gate for the life of the scope.
class CPass {
public:
    CPass();
    ~CPass();
    CPass(const CPass&) = delete;
    CPass& operator=(const CPass&) = delete;
};

// Holds the gate closed for its scope, however the scope ends; the holding
// thread passes it.
class CClosure {
public:
    CClosure();
    ~CClosure();
    CClosure(const CClosure&) = delete;
    CClosure& operator=(const CClosure&) = delete;

private:
    CPass m_pass;
};
}  // namespace NDispatchGate

// printf-style message built argument by argument (msvcrt _snprintf dialect).
// The text lives in the object itself up to kInlineText bytes, so a
// statement's message costs no allocation unless it grows beyond that.
class CLogFormat {
public:
    explicit CLogFormat(const char* format);
    explicit CLogFormat(const std::string& format);
    CLogFormat(const CLogFormat& other);
    CLogFormat& operator=(const CLogFormat& other);

    CLogFormat& operator%(bool value);
    CLogFormat& operator%(char value);
    CLogFormat& operator%(signed char value);
    CLogFormat& operator%(unsigned char value);
    CLogFormat& operator%(short value);
    CLogFormat& operator%(unsigned short value);
    CLogFormat& operator%(int value);
    CLogFormat& operator%(unsigned int value);
    CLogFormat& operator%(long value);
    CLogFormat& operator%(unsigned long value);
    CLogFormat& operator%(long long value);
    CLogFormat& operator%(unsigned long long value);
    CLogFormat& operator%(float value);
    CLogFormat& operator%(double value);
    CLogFormat& operator%(const char* value);
    CLogFormat& operator%(char* value) { return *this % static_cast<const char*>(value); }
    CLogFormat& operator%(const std::string& value);
    CLogFormat& operator%(const wchar_t* value);
    CLogFormat& operator%(wchar_t* value) { return *this % static_cast<const wchar_t*>(value); }
    CLogFormat& operator%(const std::wstring& value);
    CLogFormat& operator%(const void* value);

    // The message as a string, copied on each call; c_str() costs nothing.
    const std::string& str() const;
    const char* c_str() const { return m_data; }

private:
    static const size_t kInlineText = 255;

    void assign(const char* text, size_t length);
    void grow(size_t length);
    bool findSpecifier();  // false when the argument must be ignored
    size_t percentFrom(size_t from) const;
    size_t foldPercent(size_t at);
    void replaceSpecifier(size_t specifierLength, const std::string& replacement);
    void replaceSpecifier(size_t specifierLength, const char* replacement, size_t replacementLength);
    size_t specifierLength() const;
    size_t nextSpecifierLength();
    bool isPositional(size_t length) const;
    template <typename T>
    CLogFormat& applyPrintf(T value, size_t longest, const char* typeName, std::string (*positional)(T));

    // The text, zero-terminated (it may hold zeros of its own): m_inline, or
    // m_heap once it outgrows that.
    char* m_data;
    size_t m_size;
    size_t m_capacity;  // without the terminator
    // Index of the "%" of the current specifier; 0 before the first search,
    // all bits set when no specifier is left.
    uint32_t m_position;
    std::unique_ptr<char[]> m_heap;
    mutable std::string m_string;
    char m_inline[kInlineText + 1];
};

// Narrow text of a wide string in the given code page (CLogFormat's wide arguments).
std::string wideToAnsi(const wchar_t* text, size_t length, UINT codePage);

// printf-style text in msvcrt's dialect, cut at 1023 characters.
std::string formatText(const char* format, ...);

// Stands in for a facility logger that does not exist yet: level DISABLED,
// so a statement admits nothing and builds no text.
class CNotYetCreatedLogger : public CLogger {
public:
    constexpr CNotYetCreatedLogger() : CLogger(LOG_DISABLED) {}
    bool dispatch(int32_t, SYSTEMTIME, const char*, DWORD, DWORD, const char*, const char*, const char*,
                  int32_t, const CRecordOptions&) override {
        return false;
    }
    void logOrThrow(int32_t, const char*, const char*, const char*, int32_t) override {}
    void dispatchAll(SYSTEMTIME, const char*, DWORD, DWORD, const char*, const char*, int32_t, int32_t,
                     int32_t, const char*, const CRecordOptions&) override {}
    void log(int32_t, int32_t, const char*, const char*, const char*, int32_t) override {}
};

// Asks the compiler to prove a static object constant-initialised (before any
// dynamic initialiser of any translation unit runs).
#define MURLOG_CONSTINIT [[clang::require_constant_initialization]]

// Holder of a module's facility logger pointer (the registry owns the logger).
// A holder of MURLOG_DECLARE_FACILITY is constant-initialised to the stand-in,
// so a statement that runs before its row's logger is created (the path
// helpers warn while earlier rows configure their streams) reads DISABLED
// instead of a null pointer; the statement's cost stays one level read.
class CFacilityLogger {
public:
    constexpr CFacilityLogger() : m_logger(&s_notYetCreated) {}
    CFacilityLogger(const char* facility, const char* file, int32_t line)
        : m_logger(getFacilityLogger(facility, "", file, line, std::string(), "", "")) {}
    operator CLogger*() const { return m_logger; }
    CLogger* operator->() const { return m_logger; }
    CLogger* get() const { return m_logger; }
    void set(CLogger* logger) { m_logger = logger; }

private:
    CLogger* m_logger;
    static CNotYetCreatedLogger s_notYetCreated;
};

// Creates a module's facility logger into its holder, at its row's turn.
class CFacilityLoggerCreation {
public:
    CFacilityLoggerCreation(CFacilityLogger& holder, const char* facility, const char* file,
                            int32_t line) {
        holder.set(getFacilityLogger(facility, "", file, line, std::string(), "", ""));
    }
};

namespace NDetail {
inline const char* textOf(const char* text) { return text; }
inline const char* textOf(const std::string& text) { return text.c_str(); }
inline const char* textOf(const CLogFormat& text) { return text.c_str(); }
}  // namespace NDetail

}  // namespace NMurLogger

// A module's facility logger, created at static initialisation. The row of the
// program's facility table fixes the creation order across translation units
// (lower first), independent of link order.
#define MURLOG_DECLARE_FACILITY(var, row, facility, file, line)                                  \
    MURLOG_CONSTINIT ::NMurLogger::CFacilityLogger var;                                          \
    const ::NMurLogger::CFacilityLoggerCreation var##Creation_                                   \
        __attribute__((init_priority(200 + (row))))(var, facility, file, line)

// Log statement: level test first, then the text, then log().
#define MURLOG_LOG(logger, lvl, function, text)                                                  \
    do {                                                                                         \
        ::NMurLogger::CLogger* const murlogLogger_ = (logger);                                  \
        if (murlogLogger_->level >= (lvl))                                                       \
            murlogLogger_->log((lvl), 0, ::NMurLogger::NDetail::textOf(text), (function),       \
                               s_murlogSourceFile, __LINE__);                                   \
    } while (0)

#define MURLOG_FATAL(function, text) MURLOG_LOG(s_logger, ::NMurLogger::LOG_FATAL, function, text)
#define MURLOG_ERROR(function, text) MURLOG_LOG(s_logger, ::NMurLogger::LOG_ERROR, function, text)
#define MURLOG_WARN(function, text) MURLOG_LOG(s_logger, ::NMurLogger::LOG_WARN, function, text)
#define MURLOG_INFO(function, text) MURLOG_LOG(s_logger, ::NMurLogger::LOG_INFO, function, text)
#define MURLOG_DEBUG(function, text) MURLOG_LOG(s_logger, ::NMurLogger::LOG_DEBUG, function, text)

// Check: a failed condition logs "%s:%d %s" with the function, the line and
// "assert fails for <expression>", then returns; a holding one moves the
// trace scope's line forward.
#define MURLOG_CHECK_MESSAGE(lvl, function, checkText)                                           \
    MURLOG_LOG(s_logger, lvl, function,                                                          \
               ::NMurLogger::CLogFormat("%s:%d %s") % (function) % __LINE__ % (checkText))

#define MURLOG_CHECK(expr, lvl, function, tracer, ...)                                           \
    do {                                                                                         \
        if (!(expr)) {                                                                           \
            MURLOG_CHECK_MESSAGE(lvl, function, "assert fails for " #expr);                      \
            return __VA_ARGS__;                                                                  \
        }                                                                                        \
        (tracer).Checkpoint(__LINE__);                                                           \
    } while (0)
