// The evidence report as an aligned text table or as JSON.
#pragma once

#include <string>

#include "tools/vmreport/Identification.h"
#include "tools/vmreport/VerdictEvidence.h"

namespace NVmReport {

struct CReport {
    CVerdictEvidence verdict;
    CPlatformReadings platform;
    CIdentification identification;
};

std::string formatText(const CReport& report);
std::string formatJson(const CReport& report);

const char* roleText(EProbeRole role);

}  // namespace NVmReport
