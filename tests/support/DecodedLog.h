// Encoded log files read back as text lines, for the test programs.
#pragma once

#include <string>
#include <vector>

namespace NTestSupport {

// Every line must decode and the file must end with a whole line; anything
// else fails the running test (with the file and the line).
std::vector<std::string> decodedLogLines(const std::string& path);

// Undecodable lines come back as "UNDECODABLE <line>".
std::vector<std::string> decodedLogLinesMarked(const std::string& path);

// Undecodable lines are left out.
std::vector<std::string> decodableLogLines(const std::string& path);

// Writes the texts as an encoded log file, as another writer would have left it.
void writeEncodedLog(const std::string& path, const std::vector<std::string>& texts);

}  // namespace NTestSupport
