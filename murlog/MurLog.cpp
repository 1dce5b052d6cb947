// MurLog: loggers, levels, the facility registry and message formatting.
#include "murlog/MurLog.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <type_traits>

#include <boost/function.hpp>

#include "murlog/LogLayoutManager.h"
#include "murlog/LogStream.h"
#include "murlog/LoggerManager.h"
#include "murlog/TryCatchImpl.h"
#include "murlog/_sysutil.h"

namespace NMurLogger {

// ---------------------------------------------------------------- levels

int32_t lookupLogLevelByString(const std::string& text, int32_t defaultLevel) {
    static const struct {
        const char* name;
        int32_t level;
    } kLevels[] = {{"DISABLED", LOG_DISABLED}, {"FATAL", LOG_FATAL}, {"ERROR", LOG_ERROR},
                   {"WARN", LOG_WARN},         {"INFO", LOG_INFO},   {"DEBUG", LOG_DEBUG},
                   {"DUMP", LOG_DUMP}};
    if (text.empty()) return LOG_DEBUG;
    for (const auto& entry : kLevels)
        if (text == entry.name) return entry.level;
    return defaultLevel;
}

const char* lookupLogLevelName(int32_t level) {
    switch (level) {
    case LOG_DISABLED: return "DISABLED";
    case LOG_FATAL: return "FATAL";
    case LOG_ERROR: return "ERROR";
    case LOG_WARN: return "WARN ";
    case LOG_INFO: return "INFO ";
    case LOG_DEBUG: return "DEBUG";
    case LOG_DUMP: return "DUMP ";
    default: return "DEBUG";
    }
}

// ---------------------------------------------------------------- registry order

namespace {
inline int registryByte(char c) { return c == '.' ? -1 : static_cast<signed char>(c); }
}  // namespace

bool CFullNameLess::operator()(const std::string& a, const std::string& b) const {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        const int x = registryByte(a[i]);
        const int y = registryByte(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// ---------------------------------------------------------------- dispatch gate

namespace NDispatchGate {
namespace {
// Closures in force: each reload holds one, and two reloads may overlap (the
// second waits for the manager's lock with the gate already closed), so the
// gate opens when the last of them ends.
volatile LONG s_closures = 0;
volatile LONG s_inFlight = 0;

// This thread's dispatches under way, and the passes it holds (closures, the
// manager's lock). One thread-local object, looked up once per call.
struct CThreadGate {
    LONG dispatches;
    LONG passes;
};
thread_local CThreadGate t_gate = {0, 0};
}  // namespace

void enter() {
    CThreadGate& mine = t_gate;
    if (mine.dispatches > 0 || mine.passes > 0) {
        InterlockedIncrement(&s_inFlight);
    } else {
        for (;;) {
            while (s_closures) Sleep(500);
            // Count in first, then test: a reload that tests the count after our
            // increment waits for us; one that paused before it makes us back off.
            InterlockedIncrement(&s_inFlight);
            if (!s_closures) break;
            InterlockedDecrement(&s_inFlight);
        }
    }
    ++mine.dispatches;
}

void leave() {
    --t_gate.dispatches;
    InterlockedDecrement(&s_inFlight);
}

void close() {
    InterlockedIncrement(&s_closures);
    while (InterlockedCompareExchange(&s_inFlight, 0, 0) != 0) Sleep(1);
}

void open() { InterlockedDecrement(&s_closures); }

bool dispatching() { return t_gate.dispatches > 0; }

CPass::CPass() { ++t_gate.passes; }

CPass::~CPass() { --t_gate.passes; }

CClosure::CClosure() { close(); }

CClosure::~CClosure() { open(); }
}  // namespace NDispatchGate

namespace {
// One pass through the gate; counted out however the dispatch ends, so a
// throwing layout or stream cannot leave a later reload waiting forever.
class CDispatchPass {
public:
    CDispatchPass() { NDispatchGate::enter(); }
    ~CDispatchPass() { NDispatchGate::leave(); }
    CDispatchPass(const CDispatchPass&) = delete;
    CDispatchPass& operator=(const CDispatchPass&) = delete;
};
}  // namespace

// ---------------------------------------------------------------- loggers

MURLOG_CONSTINIT CNotYetCreatedLogger CFacilityLogger::s_notYetCreated;

CLoggerImpl::CLoggerImpl(const std::string& fullName_, const std::string& facility_,
                         int32_t defaultLevel_, const std::string& defaultStreamSpec_,
                         const std::string& defaultLayoutSpec_)
    : fullName(fullName_),
      facility(facility_),
      defaultStreamSpec(defaultStreamSpec_),
      defaultLayoutSpec(defaultLayoutSpec_),
      defaultLevel(defaultLevel_) {
    level = LOG_DISABLED;
}

CLoggerImpl::~CLoggerImpl() {}

void CLoggerImpl::reset() {
    streamGroups.clear();
    level = LOG_DISABLED;
}

bool CLoggerImpl::dispatchToGroup(const CStreamGroup& group, int32_t recordLevel, int32_t levelOffset,
                                  SYSTEMTIME time, const char* name, DWORD processId, DWORD threadId,
                                  const char* text, const char* function, const char* file,
                                  int32_t line, const CRecordOptions& options) {
    const boost::shared_ptr<CLogLayoutManager> layout = group.layout;  // held while in use
    if (!layout || recordLevel + levelOffset > layout->getLevel()) return false;
    std::string formatted;
    layout->format(formatted, time, name, processId, threadId, function, file, line, recordLevel,
                   text, options);
    bool allWritten = true;
    for (const boost::shared_ptr<CLogStream>& stream : group.streams)
        if (!stream->write(formatted, time, name, processId, threadId, function, file, line,
                           recordLevel, text, options))
            allWritten = false;
    return allWritten;
}

bool CLoggerImpl::dispatch(int32_t recordLevel, SYSTEMTIME time, const char* name, DWORD processId,
                           DWORD threadId, const char* text, const char* function, const char* file,
                           int32_t line, const CRecordOptions& options) {
    bool all = true;
    for (const CStreamGroup& group : streamGroups)
        if (!dispatchToGroup(group, recordLevel, 0, time, name, processId, threadId, text, function,
                             file, line, options))
            all = false;
    return all;
}

void CLoggerImpl::dispatchAll(SYSTEMTIME time, const char* name, DWORD processId, DWORD threadId,
                              const char* function, const char* file, int32_t line,
                              int32_t recordLevel, int32_t levelOffset, const char* text,
                              const CRecordOptions& options) {
    for (const CStreamGroup& group : streamGroups)
        dispatchToGroup(group, recordLevel, levelOffset, time, name, processId, threadId, text,
                        function, file, line, options);
}

void CLoggerImpl::log(int32_t recordLevel, int32_t levelOffset, const char* text,
                      const char* function, const char* file, int32_t line) {
    const DWORD processId = GetCurrentProcessId();
    const DWORD threadId = GetCurrentThreadId();
    SYSTEMTIME time;
    NMurSysUtil_::getLocalTime(time);
    const CDispatchPass pass;
    const CRecordOptions noOptions;
    dispatchAll(time, fullName.c_str(), processId, threadId, function, file, line, recordLevel,
                levelOffset, text, noOptions);
}

void CLoggerImpl::logOrThrow(int32_t recordLevel, const char* text, const char* function,
                             const char* file, int32_t line) {
    if (level < recordLevel) return;
    const DWORD processId = GetCurrentProcessId();
    const DWORD threadId = GetCurrentThreadId();
    SYSTEMTIME time;
    NMurSysUtil_::getLocalTime(time);
    bool written;
    {
        const CDispatchPass pass;
        const CRecordOptions noOptions;
        written = dispatch(recordLevel, time, fullName.c_str(), processId, threadId, text, function,
                           file, line, noOptions);
    }
    if (!written) throw CRecordException();
}

CLogger* getFacilityLogger(const char* facility, const char* function, const char* file, int32_t line,
                           const std::string& levelText, const char* defaultStreamSpec,
                           const char* defaultLayoutSpec) {
    return CLoggerManager::instance().getFacilityLogger(facility, function, file, line, levelText,
                                                        defaultStreamSpec, defaultLayoutSpec);
}

// ---------------------------------------------------------------- facility patterns

CLoggerImplConfig::CFacilityPattern::CFacilityPattern(const std::string& text)
    : level(LOG_DEBUG), include(true) {
    std::vector<std::string> pieces;
    NMurSysUtil_::splitString(pieces, text.c_str(), '#');
    std::string patternPiece = pieces.empty() ? std::string() : pieces[0];
    if (!patternPiece.empty() && patternPiece[0] == '-') {
        include = false;
        patternPiece.erase(0, 1);
    }
    matcher.reset(new CFacilityMatcher(patternPiece));
    const std::string levelText = pieces.size() > 1 ? pieces[1] : std::string();
    level = lookupLogLevelByString(levelText, 99);
    if (level == 99) {
        if (CLoggerManager* manager = CLoggerManager::existingInstance())
            manager->logInternal("ERROR: lookupLogLevelByString failure: " + patternPiece + levelText,
                                 "NMurLogger::CLoggerImplConfig::CFacilityPattern::CFacilityPattern",
                                 "MurLog", 221);
        level = LOG_DEBUG;
    }
}

void CLoggerImpl::configure(const std::vector<boost::shared_ptr<CLoggerImplConfig> >& records,
                            const char* function, const char* file, int32_t line) {
    const bool matched = applyConfig(records, function, file, line, fullName);
    if (matched) return;
    if (!defaultStreamSpec.empty())
        attachStreams(defaultLevel, defaultStreamSpec, defaultLayoutSpec, function, file, line);
    else
        applyConfig(records, function, file, line, "DEFAULT");
}

bool CLoggerImpl::applyConfig(const std::vector<boost::shared_ptr<CLoggerImplConfig> >& records,
                              const char* function, const char* file, int32_t line,
                              const std::string& name) {
    streamGroups.clear();
    bool matched = false;
    // Split once: a reload matches every logger against every pattern.
    const std::vector<std::string> nameSegments = CFacilityMatcher::splitName(name);
    for (const boost::shared_ptr<CLoggerImplConfig>& record : records) {
        bool include = false;
        int32_t recordLevel = 0;
        for (const CLoggerImplConfig::CFacilityPattern& pattern : record->patterns) {
            if (pattern.matcher->match(nameSegments)) {
                include = pattern.include;
                recordLevel = pattern.level;
                matched = true;
            }
        }
        if (recordLevel >= 1 && include)
            attachStreams(recordLevel, record->streamSpec, record->layoutSpec, function, file, line);
    }
    if (streamGroups.empty()) return matched;

    std::stable_sort(streamGroups.begin(), streamGroups.end(),
                     [](const CStreamGroup& a, const CStreamGroup& b) {
                         return a.layout->getLevel() > b.layout->getLevel();
                     });
    std::set<const CLogStream*> seen;
    std::vector<CStreamGroup> kept;
    for (CStreamGroup& group : streamGroups) {
        std::vector<boost::shared_ptr<CLogStream> > fresh;
        for (const boost::shared_ptr<CLogStream>& stream : group.streams)
            if (seen.insert(stream.get()).second) fresh.push_back(stream);
        group.streams.swap(fresh);
        if (!group.streams.empty()) kept.push_back(group);
    }
    streamGroups.swap(kept);
    return matched;
}

void CLoggerImpl::attachStreams(int32_t attachLevel, const std::string& streamSpec,
                                const std::string& layoutSpec, const char* function,
                                const char* file, int32_t line) {
    if (streamSpec.empty()) return;
    if (level < attachLevel) level = attachLevel;
    boost::shared_ptr<CLogLayoutManager> layout;
    const size_t dll = layoutSpec.find("DLL");
    if (dll != std::string::npos) {
        std::string description = layoutSpec.substr(dll);
        if (description.find(';') != std::string::npos)
            description = layoutSpec.substr(0, layoutSpec.find(';'));
        CLoggerManager* manager = CLoggerManager::existingInstance();
        void* plugin =
            manager ? manager->loadPlugin(description, "LogLayoutManager", function, file, line) : 0;
        if (plugin == 0) return;
        layout.reset(static_cast<CLogLayoutManager*>(plugin));
    } else {
        layout.reset(new CLogLayoutManagerImpl());
    }
    CStreamGroup group;
    group.layout = layout;
    group.streams = layout->configure(streamSpec, layoutSpec, attachLevel, function, file, line);
    streamGroups.push_back(group);
}

// ---------------------------------------------------------------- message formatting

namespace {

const uint32_t kNoSpecifier = 0xFFFFFFFFu;
const size_t kNoText = static_cast<size_t>(-1);

// One of the conversion characters "sduxfgepcXGE%oCiaAnSZ".
bool isConversionCharacter(char c) {
    switch (c) {
    case 's': case 'd': case 'u': case 'x': case 'f': case 'g': case 'e':
    case 'p': case 'c': case 'X': case 'G': case 'E': case '%': case 'o':
    case 'C': case 'i': case 'a': case 'A': case 'n': case 'S': case 'Z':
        return true;
    default:
        return false;
    }
}
const char kTryCatchName[] = "MurLog";

std::string decimal(long long value) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%lld", value);
    return buffer;
}

std::string unsignedDecimal(unsigned long long value) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%llu", value);
    return buffer;
}

// Positional texts ("%" as the conversion), built only when a specifier asks for one.
template <typename T>
std::string integerText(T value) {
    return std::numeric_limits<T>::is_signed ? decimal(static_cast<long long>(value))
                                             : unsignedDecimal(static_cast<unsigned long long>(value));
}

std::string charText(int value) { return value ? std::string(1, static_cast<char>(value)) : std::string(); }

std::string doubleText(double value) {
    char text[64];
    _snprintf(text, sizeof text - 1, "%f", value);
    text[sizeof text - 1] = 0;
    return text;
}

std::string stringText(const char* value) { return value ? value : ""; }

// The longest conversion of any kind ("char const *"), with its terminator.
const size_t kLongestConversion = 4095;

// A call into the run-time library costs more than the few bytes a message
// moves at a time, so short moves stay in line: every byte is loaded before
// any is stored, which makes an overlapping move safe.
template <size_t N>
struct CChunk {
    char bytes[N];
};

template <size_t N>
inline CChunk<N> loadChunk(const char* from) {
    CChunk<N> chunk;
    __builtin_memcpy(&chunk, from, N);
    return chunk;
}

template <size_t N>
inline void storeChunk(char* to, const CChunk<N>& chunk) {
    __builtin_memcpy(to, &chunk, N);
}

// Two chunks of N, the second ending where the range ends: any count from N to 2N.
template <size_t N>
inline void moveTwoChunks(char* to, const char* from, size_t count) {
    const CChunk<N> head = loadChunk<N>(from);
    const CChunk<N> tail = loadChunk<N>(from + count - N);
    storeChunk(to, head);
    storeChunk(to + count - N, tail);
}

void moveBytes(char* to, const char* from, size_t count) {
    if (count > 64) {
        memmove(to, from, count);
    } else if (count > 32) {
        moveTwoChunks<32>(to, from, count);
    } else if (count > 16) {
        moveTwoChunks<16>(to, from, count);
    } else if (count >= 8) {
        moveTwoChunks<8>(to, from, count);
    } else if (count >= 4) {
        moveTwoChunks<4>(to, from, count);
    } else if (count > 0) {
        const char first = from[0];
        const char middle = from[count / 2];
        const char last = from[count - 1];
        to[0] = first;
        to[count / 2] = middle;
        to[count - 1] = last;
    }
}

// Length up to the first zero, at most `longest`. no_builtin here and below:
// the loops must not turn back into calls of the run-time library.
__attribute__((no_builtin)) size_t textLength(const char* text, size_t longest) {
    size_t length = 0;
    while (length < longest && text[length] != 0) ++length;
    return length;
}

// A text copied up to its first zero, at most `longest` bytes; the copied length.
__attribute__((no_builtin)) size_t copyText(char* to, const char* from, size_t longest) {
    size_t length = 0;
    for (; length < longest && from[length] != 0; ++length) to[length] = from[length];
    return length;
}

const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The integer specifiers statements use ("%d", "%08x", "%-5u", "%lx": flags
// "-" and "0", a width, "l", one of "diuxX") converted here by msvcrt's rules
// into the same text, without a pass of _snprintf; false for anything else.
bool formatPlainInteger(const char* specifier, uint32_t bits, char* output, size_t longest, size_t& length) {
    const char* p = specifier + 1;
    bool left = false;
    bool zero = false;
    for (;; ++p) {
        if (*p == '-')
            left = true;
        else if (*p == '0')
            zero = true;
        else
            break;
    }
    size_t width = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        width = width * 10 + static_cast<size_t>(*p - '0');
        if (width > kLongestConversion) return false;
    }
    if (*p == 'l') ++p;
    if (*p == 0 || p[1] != 0) return false;
    char digits[16];
    char* const end = digits + sizeof digits;
    char* first = end;
    bool negative = false;
    switch (*p) {
    case 'd':
    case 'i':
        negative = static_cast<int32_t>(bits) < 0;
        if (negative) bits = 0u - bits;
        // fall through
    case 'u':
        // Two digits a step: half the chain of dependent divisions.
        while (bits >= 100) {
            const char* const pair = kDigitPairs + 2 * (bits % 100);
            bits /= 100;
            *--first = pair[1];
            *--first = pair[0];
        }
        if (bits >= 10) {
            *--first = kDigitPairs[2 * bits + 1];
            *--first = kDigitPairs[2 * bits];
        } else {
            *--first = static_cast<char>('0' + bits);
        }
        break;
    case 'x':
    case 'X': {
        const char* const hex = *p == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        do {
            *--first = hex[bits & 15];
            bits >>= 4;
        } while (bits);
        break;
    }
    default: return false;
    }
    const size_t digitCount = static_cast<size_t>(end - first);
    const size_t body = digitCount + (negative ? 1 : 0);
    if (width <= body && body <= longest) {
        output[0] = '-';
        moveBytes(output + (negative ? 1 : 0), first, digitCount);
        length = body;
        return true;
    }
    size_t pad = width > body ? width - body : 0;
    // Cut to the kind's longest conversion, as _snprintf's count cuts it.
    size_t n = 0;
    if (!left && !zero)
        for (; pad > 0 && n < longest; --pad) output[n++] = ' ';
    if (negative && n < longest) output[n++] = '-';
    if (!left)
        for (; pad > 0 && n < longest; --pad) output[n++] = '0';
    for (; first != end && n < longest; ++first) output[n++] = *first;
    for (; pad > 0 && n < longest; --pad) output[n++] = ' ';
    length = n;
    return true;
}

// long is 32 bits wide on both builds, as msvcrt's "%d" and "%ld" read it.
static_assert(sizeof(long) == 4, "LLP64");

// The argument kinds whose own conversion may stand in for _snprintf's: the
// 32-bit integers (char, short and unsigned char arrive here as int).
template <typename T>
bool formatDirect(const char* specifier, T value, char* output, size_t longest, size_t& length) {
    if constexpr (std::is_integral<T>::value && sizeof(T) == 4)
        return formatPlainInteger(specifier, static_cast<uint32_t>(value), output, longest, length);
    else
        return false;
}

// A plain "%s" copies the text itself: the same bytes as _snprintf, without
// its pass over the format or a zero-filled 4 KiB buffer.
bool formatDirect(const char* specifier, const char* value, char* output, size_t longest, size_t& length) {
    if (value == NULL || specifier[1] != 's' || specifier[2] != 0) return false;
    length = copyText(output, value, longest);
    return true;
}

// One argument into `output`, cut to the kind's longest conversion. Runs
// under the protected call: the argument may be bad.
template <typename T>
struct CPrintfOne {
    // Only a text's conversion may be long; numbers stay within 63 characters
    // and keep the frame small enough to need no stack probe.
    static const size_t kOutput = std::is_same<T, const char*>::value ? kLongestConversion + 1 : 64;

    const char* specifier;
    T value;
    size_t longest;  // below kOutput
    size_t length;
    char output[kOutput];

    void operator()() {
        if (formatDirect(specifier, value, output, longest, length)) return;
        // Zero-filled first: a conversion that stops part-way (a wide text
        // that does not convert) leaves no terminator of its own.
        memset(output, 0, sizeof output);
        _snprintf(output, longest, specifier, value);
        length = textLength(output, longest);
    }
};

// boost::function keeps a one-pointer functor in place: no allocation per argument.
template <typename Work>
struct CWorkReference {
    Work* work;
    void operator()() const { (*work)(); }
};

const std::string& tryCatchName() {
    static const std::string name(kTryCatchName);
    return name;
}

}  // namespace

std::string wideToAnsi(const wchar_t* text, size_t length, UINT codePage) {
    if (text == NULL || length == 0) return std::string();
    if (codePage == 0) {
        std::string narrow(length, '\0');
        for (size_t i = 0; i < length; ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
        return narrow;
    }
    std::string output(2 * length + 256, '\0');
    int converted = WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), &output[0],
                                        static_cast<int>(output.size()), NULL, NULL);
    if (converted == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        const int needed =
            WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), NULL, 0, NULL, NULL);
        if (needed > 0) {
            output.resize(needed);
            converted = WideCharToMultiByte(codePage, 0, text, static_cast<int>(length), &output[0],
                                            needed, NULL, NULL);
        }
    }
    output.resize(converted > 0 ? converted : 0);
    return output;
}

std::string formatText(const char* format, ...) {
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    const int length = _vsnprintf(buffer, sizeof buffer - 1, format, arguments);
    va_end(arguments);
    buffer[sizeof buffer - 1] = '\0';
    return length < 0 ? std::string(buffer) : std::string(buffer, static_cast<size_t>(length));
}

CLogFormat::CLogFormat(const char* format)
    : m_data(m_inline), m_size(0), m_capacity(kInlineText), m_position(0) {
    assign(format ? format : "", format ? textLength(format, static_cast<size_t>(-1)) : 0);
}

CLogFormat::CLogFormat(const std::string& format)
    : m_data(m_inline), m_size(0), m_capacity(kInlineText), m_position(0) {
    assign(format.data(), format.size());
}

CLogFormat::CLogFormat(const CLogFormat& other)
    : m_data(m_inline), m_size(0), m_capacity(kInlineText), m_position(other.m_position) {
    assign(other.m_data, other.m_size);
}

CLogFormat& CLogFormat::operator=(const CLogFormat& other) {
    if (this != &other) {
        assign(other.m_data, other.m_size);
        m_position = other.m_position;
    }
    return *this;
}

const std::string& CLogFormat::str() const {
    m_string.assign(m_data, m_size);
    return m_string;
}

void CLogFormat::assign(const char* text, size_t length) {
    if (length > m_capacity) grow(length);
    moveBytes(m_data, text, length);
    m_size = length;
    m_data[m_size] = 0;
}

// Room for `length` bytes of text; at least doubles, so a message that grows
// argument by argument is copied a few times only.
void CLogFormat::grow(size_t length) {
    const size_t capacity = std::max(length, 2 * m_capacity);
    std::unique_ptr<char[]> larger(new char[capacity + 1]);
    memcpy(larger.get(), m_data, m_size + 1);
    m_heap.swap(larger);
    m_data = m_heap.get();
    m_capacity = capacity;
}

// Moves the position to the next real specifier, folding "%%" on the way.
bool CLogFormat::findSpecifier() {
    size_t at = percentFrom(m_position);
    for (;;) {
        if (at == kNoText) {
            m_position = kNoSpecifier;
            return false;
        }
        m_position = static_cast<uint32_t>(at);
        if (at + 1 >= m_size) return false;  // a lone "%" at the end stays
        if (m_data[at + 1] != '%') return true;
        at = foldPercent(at);
    }
}

// "%%" at `at` becomes "%"; the next "%" after it. Kept apart from the search
// so that the common path stays a small function.
__attribute__((noinline)) size_t CLogFormat::foldPercent(size_t at) {
    moveBytes(m_data + at, m_data + at + 1, m_size - at);  // with the terminator
    --m_size;
    return percentFrom(at + 1);
}

// Eight bytes at a time, then byte by byte from the word that holds a "%":
// the run-time library's memchr costs more than the few words passed here.
size_t CLogFormat::percentFrom(size_t from) const {
    const uint64_t kOnes = 0x0101010101010101ull;
    size_t at = from;
    for (; at + 8 <= m_size; at += 8) {
        uint64_t word;
        __builtin_memcpy(&word, m_data + at, 8);
        const uint64_t x = word ^ (kOnes * '%');
        if ((x - kOnes) & ~x & (kOnes * 0x80)) break;
    }
    for (; at < m_size; ++at)
        if (m_data[at] == '%') return at;
    return kNoText;
}

// The first argument looks for the first specifier; later ones find theirs
// where the previous replacement left the position.
size_t CLogFormat::nextSpecifierLength() {
    if (m_position == 0) findSpecifier();
    return specifierLength();
}

size_t CLogFormat::specifierLength() const {
    if (m_position == kNoSpecifier) return 0;
    for (size_t at = m_position + 1; at < m_size; ++at)
        if (isConversionCharacter(m_data[at])) return at - m_position + 1;
    return 0;
}

bool CLogFormat::isPositional(size_t length) const { return m_data[m_position + length - 1] == '%'; }

void CLogFormat::replaceSpecifier(size_t length, const char* replacement, size_t replacementLength) {
    const size_t size = m_size - length + replacementLength;
    if (size > m_capacity) grow(size);
    char* const at = m_data + m_position;
    moveBytes(at + replacementLength, at + length, m_size - m_position - length + 1);
    moveBytes(at, replacement, replacementLength);
    m_size = size;
    m_position += static_cast<uint32_t>(replacementLength);
    findSpecifier();
}

void CLogFormat::replaceSpecifier(size_t length, const std::string& replacement) {
    replaceSpecifier(length, replacement.data(), replacement.size());
}

template <typename T>
CLogFormat& CLogFormat::applyPrintf(T value, size_t longest, const char* typeName,
                                    std::string (*positional)(T)) {
    const size_t length = nextSpecifierLength();
    if (length == 0) return *this;
    if (isPositional(length)) {
        replaceSpecifier(length, positional(value));
        return *this;
    }
    // The specifier as a format of its own; a long one (a "%" far from its
    // conversion character) in a string.
    char shortSpecifier[32];
    std::string longSpecifier;
    const char* specifier = shortSpecifier;
    if (length < sizeof shortSpecifier) {
        moveBytes(shortSpecifier, m_data + m_position, length);
        shortSpecifier[length] = 0;
    } else {
        longSpecifier.assign(m_data + m_position, length);
        specifier = longSpecifier.c_str();
    }
    CPrintfOne<T> conversion;
    conversion.specifier = specifier;
    conversion.value = value;
    conversion.longest = longest;
    conversion.length = 0;
    const CWorkReference<CPrintfOne<T> > reference = {&conversion};
    CDummyTryCatchHandler quiet;
    if (TryCatch(boost::function<void()>(reference), quiet, tryCatchName(), false, false, true)) {
        replaceSpecifier(length, conversion.output, conversion.length);
    } else {
        char marker[256];
        _snprintf(marker, sizeof marker - 1, "!!%s with %s!!", specifier, typeName);
        marker[sizeof marker - 1] = 0;
        replaceSpecifier(length, marker, strlen(marker));
    }
    return *this;
}

CLogFormat& CLogFormat::operator%(bool value) {
    const size_t length = nextSpecifierLength();
    if (length != 0) replaceSpecifier(length, value ? "true" : "false");
    return *this;
}

CLogFormat& CLogFormat::operator%(char value) {
    return applyPrintf<int>(static_cast<signed char>(value), 15, "char", &charText);
}

CLogFormat& CLogFormat::operator%(signed char value) { return *this % static_cast<char>(value); }

CLogFormat& CLogFormat::operator%(unsigned char value) {
    return applyPrintf<int>(value, 7, "int", &integerText<int>);
}

CLogFormat& CLogFormat::operator%(short value) {
    return applyPrintf<int>(value, 15, "int", &integerText<int>);
}

CLogFormat& CLogFormat::operator%(unsigned short value) {
    return applyPrintf<int>(value, 15, "int", &integerText<int>);
}

CLogFormat& CLogFormat::operator%(int value) {
    return applyPrintf<int>(value, 15, "int", &integerText<int>);
}

CLogFormat& CLogFormat::operator%(unsigned int value) {
    return applyPrintf<unsigned int>(value, 15, "unsigned int", &integerText<unsigned int>);
}

CLogFormat& CLogFormat::operator%(long value) {
    return applyPrintf<long>(value, 15, "long", &integerText<long>);
}

CLogFormat& CLogFormat::operator%(unsigned long value) {
    return applyPrintf<unsigned long>(value, 15, "unsigned long", &integerText<unsigned long>);
}

CLogFormat& CLogFormat::operator%(long long value) {
    return applyPrintf<long long>(value, 31, "__int64", &integerText<long long>);
}

CLogFormat& CLogFormat::operator%(unsigned long long value) {
    return applyPrintf<unsigned long long>(value, 31, "unsigned __int64",
                                               &integerText<unsigned long long>);
}

CLogFormat& CLogFormat::operator%(float value) { return *this % static_cast<double>(value); }

CLogFormat& CLogFormat::operator%(double value) {
    return applyPrintf<double>(value, 63, "double", &doubleText);
}

CLogFormat& CLogFormat::operator%(const char* value) {
    return applyPrintf<const char*>(value, kLongestConversion, "char const *", &stringText);
}

// A string's text ends at its first zero character, as "%s" would end it: a
// zero inside the message would cut everything after it from every stream.
CLogFormat& CLogFormat::operator%(const std::string& value) {
    const size_t length = nextSpecifierLength();
    if (length != 0) replaceSpecifier(length, value.c_str(), textLength(value.c_str(), value.size()));
    return *this;
}

CLogFormat& CLogFormat::operator%(const wchar_t* value) {
    const size_t length = nextSpecifierLength();
    if (length != 0)
        replaceSpecifier(length, value ? wideToAnsi(value, wcslen(value), GetACP()) : std::string());
    return *this;
}

CLogFormat& CLogFormat::operator%(const std::wstring& value) { return *this % value.c_str(); }

CLogFormat& CLogFormat::operator%(const void* value) {
    const size_t length = nextSpecifierLength();
    if (length != 0) replaceSpecifier(length, formatText("0x%p", value));
    return *this;
}

}  // namespace NMurLogger
