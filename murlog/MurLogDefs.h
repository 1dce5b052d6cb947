// Reader of the definitions file "MurLog.defs": key and value lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/noncopyable.hpp>

namespace NMurLogger {

class CMurLogDefs : boost::noncopyable {
public:
    typedef std::map<std::string, std::string> CDefinitions;

    // Reads "MurLog.defs" beside the executable; a missing file gives no keys.
    CMurLogDefs();

    // Replaces every key by what the file at path holds.
    void Read(const std::string& path);

    // Empty when the key is absent.
    std::string GetValue(const std::string& key) const;
    // The value without enclosing double quotes, or the default when empty.
    std::string GetPathName(const std::string& key, const std::string& defaultValue) const;
    // Automatic base ("0x" hexadecimal, leading "0" octal); the default when the
    // value has no digits or lies outside the 32-bit range.
    int32_t GetInteger(const std::string& key, int32_t defaultValue) const;
    bool GetBoolean(const std::string& key, bool defaultValue) const;

    const CDefinitions& Definitions() const { return m_definitions; }

private:
    CDefinitions m_definitions;
};

}  // namespace NMurLogger
