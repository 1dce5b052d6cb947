// The environment block of a child process. Header-only: the box runner
// links nothing else of the test support.
#pragma once

#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace NTestSupport {

// This process's environment with the given changes, as a block for
// CreateProcess: a change replaces the variable of that name (in any case);
// an empty value removes it, unless the name is written "+NAME", which sets
// NAME to the value even when it is empty.
inline std::vector<char> environmentBlock(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> variables;
    LPCH current = GetEnvironmentStringsA();
    for (LPCH entry = current; entry && *entry; entry += strlen(entry) + 1) {
        const char* equals = strchr(entry + 1, '=');  // names may start with '='
        if (equals) variables[std::string(entry, equals - entry)] = equals + 1;
    }
    if (current) FreeEnvironmentStringsA(current);
    for (const auto& change : changes) {
        const bool keepEmpty = !change.first.empty() && change.first[0] == '+';
        const std::string name = keepEmpty ? change.first.substr(1) : change.first;
        for (auto it = variables.begin(); it != variables.end();) {
            if (_stricmp(it->first.c_str(), name.c_str()) == 0)
                it = variables.erase(it);
            else
                ++it;
        }
        if (keepEmpty || !change.second.empty()) variables[name] = change.second;
    }
    std::vector<char> block;
    for (const auto& variable : variables) {
        const std::string entry = variable.first + "=" + variable.second;
        block.insert(block.end(), entry.begin(), entry.end());
        block.push_back('\0');
    }
    block.push_back('\0');
    if (block.size() == 1) block.push_back('\0');  // an empty block still ends in two zeros
    return block;
}

}  // namespace NTestSupport
