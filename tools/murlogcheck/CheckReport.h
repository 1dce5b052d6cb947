// Text of a configuration check: the problems, then the loggers.
#pragma once

#include <string>

#include "murlog/LoggerManager.h"

namespace NMurLogCheck {

// True for messages that only tell what was made ("Stream: x, Enabled").
bool isInformational(const std::string& message);
size_t problemCount(const NMurLogger::CConfigurationCheck& check);

std::string formatProblems(const NMurLogger::CConfigurationCheck& check);
std::string formatLoggerTable(const NMurLogger::CConfigurationCheck& check,
                              const std::string& processName);

}  // namespace NMurLogCheck
