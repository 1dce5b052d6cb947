// The facility loggers that the program creates, in creation order.
#pragma once

#include <vector>

#include "murlog/LoggerManager.h"

namespace NMurLogCheck {

std::vector<NMurLogger::CCheckFacility> programFacilities();

}  // namespace NMurLogCheck
