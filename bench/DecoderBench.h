// Shared by the decoder's benchmarks: the decoder they run and the encoded
// logs they give it. Portable (no Windows headers): also built natively.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/murlogdecode/LogLineCodec.h"

namespace NBench {

inline std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The decoder of the build, beside the benchmark program `self`.
inline std::string defaultDecoder(const char* self) {
#ifdef _WIN32
    return folderOf(self) + "\\..\\tools\\murlogdecode.exe";
#else
    return folderOf(self) + "/murlogdecode";
#endif
}

// At least `bytes` bytes of whole encoded lines, written as the file stream
// writes them: records of several levels and facilities, about 100 bytes of
// text each. False when the file could not be written in full.
inline bool writeEncodedLog(const std::string& path, uint64_t bytes) {
    static const char* const kLevels[] = {"INFO ", "DEBUG", "WARN ", "INFO ", "ERROR", "DEBUG", "INFO ", "DEBUG"};
    static const char* const kFacilities[] = {"App.Module", "App.Net.Http", "App.Net.Socket", "App.Store",
                                              "Helper.Worker"};
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    std::string block;
    uint64_t written = 0;
    for (unsigned n = 0; written < bytes; ++n) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "2024/01/31 %02u:%02u:%02u.%03u %u/%u  %s %s: record %u of the bench, some words of text, "
                      "a number %u",
                      n / 3600000 % 24, n / 60000 % 60, n / 1000 % 60, n % 1000, 1000 + n % 3, 5000 + n % 7,
                      kLevels[n % 8], kFacilities[n % 5], n, n * 7919u);
        block += NMurLogDecode::encodeLine(text, static_cast<uint8_t>(n)) + "\r\n";
        if (block.size() < (1 << 20) && written + block.size() < bytes) continue;
        if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) break;
        written += block.size();
        block.clear();
    }
    return std::fclose(file) == 0 && written >= bytes;
}

}  // namespace NBench
