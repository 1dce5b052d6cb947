/*
 * Joins the parts of each decoded line and passes the whole line to a filter, a JSON writer or a
 * counter. CLineCollector receives beginLine, text and endLine in that order and then calls the
 * virtual line, where the derived classes parse the text into a record that is reused for the next
 * line. CRecordSelector replays admitted lines into the output behind it, CJsonPrinter writes an
 * object at once, and CStatistics only adds up until finish writes the summary.
 */
#include "RecordOutput.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "TextEscape.h"

namespace NMurLogDecode {
namespace {

// Keeps keys in the order of insertion, where the plain json type would sort them.
typedef nlohmann::ordered_json CJson;

CJson textValue(const CTextView& text) { return jsonText(text.data, text.size); }

// ASCII with \u escapes, as the listener writes; bytes that are no UTF-8
// (natively) become U+FFFD instead of failing the whole object.
std::string dumped(const CJson& value) {
    // The indent of -1 puts no line breaks into the object, so that one output line is one object.
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Right-aligns in ten columns: 42 gets eight spaces. The size is tested before the subtraction
// because an unsigned difference would wrap; longer numbers are shown in full.
std::string countText(uint64_t count) {
    std::string text = std::to_string(count);
    return std::string(text.size() < 10 ? 10 - text.size() : 0, ' ') + text;
}

}  // namespace

std::string isoTime(const CLogRecord& record) {
    return record.hasDate && record.hasTime ? isoTime(record.time.str()) : std::string();
}

std::string isoTime(std::string time) {
    // Anything but a full time gives an empty text, also the empty m_first of a summary that saw
    // no time; callers show that as null or "-".
    if (time.size() != 23) return std::string();
    time[4] = time[7] = '-';
    time[10] = 'T';
    return time;
}

std::string jsonText(const char* data, size_t size) {
#ifdef _WIN32
    // ASCII is the same in every code page: most texts need no conversion.
    size_t ascii = 0;
    while (ascii < size && static_cast<unsigned char>(data[ascii]) < 0x80) ++ascii;
    if (ascii == size) return std::string(data, size);
    // The first call only measures. As the size is passed explicitly, no terminating null is
    // counted or written.
    const int length = MultiByteToWideChar(CP_ACP, 0, data, static_cast<int>(size), NULL, 0);
    // Bytes that cannot be converted are passed on as they are; dumped later replaces what is not
    // UTF-8.
    if (length <= 0) return std::string(data, size);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, data, static_cast<int>(size), &wide[0], length);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, NULL, 0, NULL, NULL);
    std::string text(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, &text[0], bytes, NULL, NULL);
    return text;
#else
    return std::string(data, size);
#endif
}

void CLineCollector::beginLine(const std::string& source, uint64_t number) {
    // Source names seldom change between lines, so the string is copied only when it differs.
    if (source != m_source) m_source = source;
    m_number = number;
    m_part = nullptr;
    m_partSize = 0;
    m_copied = false;
}

// Of the parts "ab", "cd", "ef" the first is only pointed to, the second makes m_text "abcd" and
// the third appends to it. The caller must therefore keep the first part's bytes in place until
// the next call of text or endLine.
void CLineCollector::text(const char* data, size_t size) {
    if (!m_part && !m_copied) {
        m_part = data;
        m_partSize = size;
        return;
    }
    if (!m_copied) {
        m_text.assign(m_part ? m_part : "", m_partSize);
        m_copied = true;
    }
    m_text.append(data, size);
}

void CLineCollector::endLine() {
    // A line without parts is passed on as "" with size 0, so line never gets a null pointer from
    // here.
    if (m_copied)
        line(m_source, m_number, m_text.data(), m_text.size());
    else
        line(m_source, m_number, m_part ? m_part : "", m_partSize);
}

void CRecordSelector::line(const std::string& source, uint64_t number, const char* text, size_t size) {
    // With text filters alone parsing is skipped: admits then reads no field, so the old content
    // of m_record does no harm.
    if (m_filter.readsFields()) parseRecord(text, size, m_record);
    if (!m_filter.admits(text, size, m_record)) return;
    // Replayed as a single part, which a collector behind this one takes without a copy.
    m_out.beginLine(source, number);
    m_out.text(text, size);
    m_out.endLine();
}

void CJsonPrinter::line(const std::string& source, uint64_t number, const char* text, size_t size) {
    parseRecord(text, size, m_record);
    const CLogRecord& r = m_record;
    const std::string time = isoTime(r);
    // One object for every line: its keys are made once, in this order.
    CJson& object = m_object;
    // Every key is assigned for every line, null included, because the object still holds the
    // values of the line before.
    object["time"] = time.empty() ? CJson() : CJson(time);
    object["computer"] = nullptr;
    if (r.hasLevel) {
        const CTextView& name = r.fullName;
        // The process is what stands before the first dot: "App.Net.Http" gives "App", and a name
        // without a dot is taken whole. The search is bounded by the view's size, as a view has no
        // terminator of its own to rely on.
        const char* dot = static_cast<const char*>(std::memchr(name.data, '.', name.size));
        object["process"] = textValue({name.data, dot ? static_cast<size_t>(dot - name.data) : name.size});
    } else {
        object["process"] = nullptr;
    }
    object["pid"] = r.hasIds ? CJson(r.pid) : CJson();
    object["tid"] = r.hasIds ? CJson(r.tid) : CJson();
    object["level"] = r.hasLevel ? CJson(r.level) : CJson();
    object["levelName"] = r.hasLevel ? CJson(r.levelName.str()) : CJson();
    object["facility"] = r.hasLevel ? textValue(r.fullName) : CJson();
    object["message"] = textValue(r.message);
    object["function"] = r.hasFunction ? textValue(r.function) : CJson();
    object["file"] = r.hasLocation ? textValue(r.file) : CJson();
    object["line"] = r.hasLocation ? CJson(r.line) : CJson();
    object["log"] = jsonText(source.data(), source.size());
    object["logLine"] = number;
    m_out.put(dumped(object));
    // The size without the terminating null of the array.
    m_out.put(kNewline, sizeof kNewline - 1);
}

void CJsonPrinter::undecodable(const std::string& source, uint64_t number, const std::string& start,
                               uint64_t length, uint64_t printed) {
    ++m_failures;
    // A separate object, so that these keys do not get into the one shared by the decoded lines.
    CJson object;
    object["error"] = "undecodable line";
    object["log"] = jsonText(source.data(), source.size());
    object["logLine"] = number;
    object["bytes"] = showBytes(start, length);
    object["length"] = length;
    // A line too long to hold was printed in part before it proved bad.
    if (printed) object["printed"] = printed;
    m_out.put(dumped(object));
    m_out.put(kNewline, sizeof kNewline - 1);
}

void CStatistics::line(const std::string&, uint64_t, const char* text, size_t size) {
    parseRecord(text, size, m_record);
    // Lines without a level count as other lines and leave the levels, facilities and times alone.
    if (!m_record.hasLevel) {
        ++m_otherLines;
        return;
    }
    ++m_records;
    ++m_levels[m_record.level];
    // The member's buffer is reused, so looking up a known name needs no new string for each line.
    m_name.assign(m_record.fullName.data, m_record.fullName.size);
    ++m_facilities[m_name];
    if (!m_record.hasDate || !m_record.hasTime) return;
    // Times as in the lines compare as texts.
    const CTextView& time = m_record.time;
    // Smallest and largest are tracked, not first and last read, so files may be given in any
    // order.
    if (m_first.empty() || m_first.compare(0, m_first.size(), time.data, time.size) > 0)
        m_first.assign(time.data, time.size);
    if (m_last.empty() || m_last.compare(0, m_last.size(), time.data, time.size) < 0)
        m_last.assign(time.data, time.size);
}

void CStatistics::finish() {
    // Counting uses a hash map for speed; sorting once here gives the summary a fixed order by
    // name.
    const std::map<std::string, uint64_t> facilities(m_facilities.begin(), m_facilities.end());
    const std::string first = isoTime(m_first), last = isoTime(m_last);
    if (m_json) {
        CJson object;
        CJson files = CJson::array();
        for (const std::string& file : m_files) files.push_back(jsonText(file.data(), file.size()));
        object["files"] = files;
        object["records"] = m_records;
        object["otherLines"] = m_otherLines;
        object["undecodable"] = m_failures;
        object["first"] = first.empty() ? CJson() : CJson(first);
        object["last"] = last.empty() ? CJson() : CJson(last);
        CJson levels = CJson::object();
        for (const auto& entry : m_levels) {
            // A level without a name is shown by its number, here and in the text form.
            const char* name = levelName(entry.first);
            levels[name ? std::string(name) : std::to_string(entry.first)] = entry.second;
        }
        object["levels"] = levels;
        CJson names = CJson::object();
        for (const auto& entry : facilities) names[jsonText(entry.first.data(), entry.first.size())] = entry.second;
        object["facilities"] = names;
        m_out.put(dumped(object));
        m_out.put(kNewline, sizeof kNewline - 1);
        return;
    }
    std::string text = "files read: " + std::to_string(m_files.size()) + kNewline;
    // File and facility names are escaped, so that a line break in one cannot split a line of the
    // summary.
    for (const std::string& file : m_files) text += "  " + escapeControls(file) + kNewline;
    text += "records:           " + countText(m_records) + kNewline;
    text += "other lines:       " + countText(m_otherLines) + kNewline;
    text += "undecodable lines: " + countText(m_failures) + kNewline;
    text += "first: " + (first.empty() ? std::string("-") : first) + kNewline;
    text += "last:  " + (last.empty() ? std::string("-") : last) + kNewline;
    text += std::string("per level:") + kNewline;
    for (const auto& entry : m_levels) {
        const char* name = levelName(entry.first);
        const std::string shown = name ? std::string(name) : std::to_string(entry.first);
        // Names are padded to eight columns so that the counts line up.
        text += "  " + shown + std::string(shown.size() < 8 ? 8 - shown.size() : 0, ' ') + countText(entry.second) +
                kNewline;
    }
    text += std::string("per facility:") + kNewline;
    for (const auto& entry : facilities)
        text += "  " + countText(entry.second) + "  " + escapeControls(entry.first) + kNewline;
    m_out.put(text);
}

}  // namespace NMurLogDecode
