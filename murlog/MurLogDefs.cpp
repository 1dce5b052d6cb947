// MurLogDefs: key and value lines of the definitions file.
#include "murlog/MurLogDefs.h"

#include <share.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "murlog/MurLog.h"
#include "murlog/Profiler.h"
#include "murlog/_sysutil.h"

namespace {
// Loads a text file of key and value lines into a map and answers typed lookups from it. Read
// empties the map, then hands each line to ParseLine, which strips it and splits it at the first
// blank. The typed getters all end in GetValue, where an empty string means either an absent key
// or a key without a value, so both yield the caller's default. The map has no lock of its own, so
// Read must not run while another thread looks up a key.
const char s_murlogSourceFile[] = "MurLogDefs";
MURLOG_DECLARE_FACILITY(s_logger, 21, "MurLog.MurLogDefs", "MurLogDefs", 15);

const char kConstructor[] = "NMurLogger::CMurLogDefs::CMurLogDefs";
const char kRead[] = "NMurLogger::CMurLogDefs::Read";
const char kGetValue[] = "NMurLogger::CMurLogDefs::GetValue";
const char kGetPathName[] = "NMurLogger::CMurLogDefs::GetPathName";
const char kGetInteger[] = "NMurLogger::CMurLogDefs::GetInteger";
const char kGetBoolean[] = "NMurLogger::CMurLogDefs::GetBoolean";
const char kParseLine[] = "`anonymous-namespace'::ParseLine";
const char kRemoveComment[] = "`anonymous-namespace'::RemoveComment";
const char kRemoveSpaces[] = "`anonymous-namespace'::RemoveSpaces";

const char kFileName[] = "MurLog.defs";
const char kBlanks[] = " \t";
const char kComment = ';';

void RemoveComment(std::string& line) {
    MURLOG_TRACER(tracer, kRemoveComment);
    // There is no quoting or escape: a semicolon inside a value cuts it too, so "dir C:\a;b"
    // leaves "dir C:\a".
    const size_t comment = line.find(kComment);
    if (comment != std::string::npos) line.erase(comment);
}

void RemoveSpaces(std::string& line) {
    MURLOG_TRACER(tracer, kRemoveSpaces);
    const size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        line.clear();
        return;
    }
    line.erase(line.find_last_not_of(kBlanks) + 1);
    line.erase(0, first);
}

// Only blanks separate key and value; "=" is an ordinary character.
void ParseLine(std::string line, std::string& key, std::string& value) {
    MURLOG_TRACER(tracer, kParseLine);
    key.clear();
    value.clear();
    RemoveComment(line);
    if (line.empty()) return;
    RemoveSpaces(line);
    if (line.empty()) return;
    // Only the first run of blanks separates; later ones belong to the value. "dir  C:\My Logs"
    // has blank = 3 and valueStart = 5, giving "dir" and "C:\My Logs".
    const size_t blank = line.find_first_of(kBlanks);
    if (blank == std::string::npos) {
        key = line;
        return;
    }
    key = line.substr(0, blank);
    const size_t valueStart = line.find_first_not_of(kBlanks, blank);
    if (valueStart != std::string::npos) value = line.substr(valueStart);
}

class CReadFile : boost::noncopyable {
public:
    // Sharing is not denied, so others can keep the file open for writing meanwhile. Text mode
    // turns CR LF into a single '\n', which is why readLine strips no '\r'.
    explicit CReadFile(const std::string& path) : m_file(_fsopen(path.c_str(), "rt", _SH_DENYNO)) {}
    ~CReadFile() {
        if (m_file) fclose(m_file);
    }
    bool isOpen() const { return m_file != NULL; }

    // False at the end of the file (or on a read error) when nothing was read.
    bool readLine(std::string& line) {
        line.clear();
        // An int, so that EOF stays distinct from the byte 0xFF.
        int c;
        while ((c = getc(m_file)) != EOF) {
            if (c == '\n') return true;
            line += static_cast<char>(c);
        }
        // Delivers a last line that lacks a newline; the next call then finds nothing and returns
        // false.
        return !line.empty();
    }

private:
    FILE* m_file;
};

}  // namespace

namespace NMurLogger {

CMurLogDefs::CMurLogDefs() {
    MURLOG_TRACER(tracer, kConstructor);
    Read(NMurSysUtil_::pathAppend(NMurSysUtil_::getModuleDirectory(), kFileName));
}

void CMurLogDefs::Read(const std::string& path) {
    MURLOG_TRACER(tracer, kRead);
    // Cleared before the open, so a file that cannot be opened leaves no keys rather than the
    // previous ones.
    m_definitions.clear();
    CReadFile file(path);
    if (!file.isOpen()) return;
    std::string line, key, value;
    while (file.readLine(line)) {
        if (line.empty()) continue;
        ParseLine(line, key, value);
        // A repeated key keeps its last value.
        if (!key.empty()) m_definitions[key] = value;
    }
}

std::string CMurLogDefs::GetValue(const std::string& key) const {
    MURLOG_TRACER(tracer, kGetValue);
    const CDefinitions::const_iterator found = m_definitions.find(key);
    return found == m_definitions.end() ? std::string() : found->second;
}

std::string CMurLogDefs::GetPathName(const std::string& key, const std::string& defaultValue) const {
    MURLOG_TRACER(tracer, kGetPathName);
    const std::string value = GetValue(key);
    if (value.empty()) return defaultValue;
    const std::string path = NMurSysUtil_::pathUnquoteSpaces(value);
    // A value can become empty once its quotes are gone, hence the second test for the default.
    return path.empty() ? defaultValue : path;
}

int32_t CMurLogDefs::GetInteger(const std::string& key, int32_t defaultValue) const {
    MURLOG_TRACER(tracer, kGetInteger);
    const std::string value = GetValue(key);
    if (value.empty()) return defaultValue;
    char* end = NULL;
    // strtol sets errno on a range error but never resets it; a stale ERANGE would reject a good
    // number.
    errno = 0;
    const long number = strtol(value.c_str(), &end, 0);
    // Only a value without a leading number fails here; trailing text is ignored, so "10MB" gives
    // 10.
    if (end == value.c_str() || errno == ERANGE) return defaultValue;
    // long is 32 bits on Windows; the check keeps other widths honest.
    if (number < INT32_MIN || number > INT32_MAX) return defaultValue;
    return static_cast<int32_t>(number);
}

bool CMurLogDefs::GetBoolean(const std::string& key, bool defaultValue) const {
    MURLOG_TRACER(tracer, kGetBoolean);
    // Words are not understood: "true" or "no" has no digits and yields the default, while any
    // nonzero number, negative included, is true.
    return GetInteger(key, defaultValue ? 1 : 0) != 0;
}

}  // namespace NMurLogger
