// Outputs that take each decoded line whole: the filter in front of an
// output, JSON records and the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogRecord.h"
#include "Printer.h"
#include "RecordFilter.h"

namespace NMurLogDecode {

// Collects the parts of each decoded line and hands it over whole.
// A line that comes in one part is taken where it lies, without a copy.
class CLineCollector : public COutput {
public:
    void beginLine(const std::string& source, uint64_t number) override;
    void text(const char* data, size_t size) override;
    void endLine() override;

protected:
    virtual void line(const std::string& source, uint64_t number, const char* text, size_t size) = 0;

private:
    std::string m_source;
    uint64_t m_number = 0;
    const char* m_part = nullptr;
    size_t m_partSize = 0;
    bool m_copied = false;
    std::string m_text;
};

// Passes on the lines that the filter admits; undecodable lines always.
class CRecordSelector : public CLineCollector {
public:
    CRecordSelector(COutput& out, const CRecordFilter& filter) : m_out(out), m_filter(filter) {}

    void undecodable(const std::string& source, uint64_t number, const std::string& start, uint64_t length,
                     uint64_t printed) override {
        m_out.undecodable(source, number, start, length, printed);
    }
    void finish() override { m_out.finish(); }
    bool flush() override { return m_out.flush(); }
    uint64_t failures() const override { return m_out.failures(); }

private:
    void line(const std::string& source, uint64_t number, const char* text, size_t size) override;

    COutput& m_out;
    const CRecordFilter& m_filter;
    CLogRecord m_record;
};

// One JSON object a line, with the field names of the mailslot listener's
// JSON, and "log" and "logLine" for where the line was read.
class CJsonPrinter : public CLineCollector {
public:
    explicit CJsonPrinter(std::FILE* out) : m_out(out) {}

    void undecodable(const std::string& source, uint64_t number, const std::string& start, uint64_t length,
                     uint64_t printed) override;
    bool flush() override { return m_out.flush(); }
    uint64_t failures() const override { return m_failures; }

private:
    void line(const std::string& source, uint64_t number, const char* text, size_t size) override;

    COutputBuffer m_out;
    CLogRecord m_record;
    nlohmann::ordered_json m_object;
    uint64_t m_failures = 0;
};

// Counts instead of lines: records per level and per full name, the first
// and last time, undecodable lines and the files read.
class CStatistics : public CLineCollector {
public:
    CStatistics(std::FILE* out, bool json) : m_out(out), m_json(json) {}

    void addFile(const std::string& name) { m_files.push_back(name); }
    void undecodable(const std::string&, uint64_t, const std::string&, uint64_t, uint64_t) override { ++m_failures; }
    void finish() override;
    bool flush() override { return m_out.flush(); }
    uint64_t failures() const override { return m_failures; }

private:
    void line(const std::string& source, uint64_t number, const char* text, size_t size) override;

    COutputBuffer m_out;
    const bool m_json;
    CLogRecord m_record;
    std::vector<std::string> m_files;
    uint64_t m_records = 0;
    uint64_t m_otherLines = 0;
    uint64_t m_failures = 0;
    std::map<int32_t, uint64_t> m_levels;
    std::unordered_map<std::string, uint64_t> m_facilities;
    std::string m_first;
    std::string m_last;
    std::string m_name;
};

// "YYYY-MM-DDTHH:MM:SS.mmm" (the listener's form) of a record's date and
// time; empty when the line has no date.
std::string isoTime(const CLogRecord& record);
// The same of "YYYY/MM/DD HH:MM:SS.mmm".
std::string isoTime(std::string time);

// Text of the log (its ANSI code page on Windows; bytes taken as UTF-8
// elsewhere) as UTF-8.
std::string jsonText(const char* data, size_t size);

}  // namespace NMurLogDecode
