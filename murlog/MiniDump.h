// Mini-dumps of failures in protected work.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace NMurLogger {

class CMiniDumpOption {
public:
    explicit CMiniDumpOption(const std::string& name);

    // True when no dump was wanted or the dump was written; false when writing failed.
    // Settings come from "MurLog.defs" now; "<name>.<key>" overrides "<key>".
    bool WriteMiniDumpOfException(EXCEPTION_POINTERS* exceptionInfo, bool dumpByDefault);

private:
    std::string m_name;
};

// Writes a dump of this process at the failure to fileName (replaced).
bool WriteMiniDumpOfException(EXCEPTION_POINTERS* exceptionInfo, const std::string& fileName, int32_t type);

// Dump files without extension: directory (relative to the executable's),
// executable name, "_" and the option name.
std::string GetDmpFileWOExt(const std::string& directory, const std::string& name);
// Index 0: base.dmp; others base_001.dmp and so on.
std::string GetDmpFileName(const std::string& base, int32_t index);
// Shifts the dumps of base one index up to the first gap, keeping at most rotation old ones.
void RotateDmpFiles(const std::string& base, int32_t rotation);

}  // namespace NMurLogger
