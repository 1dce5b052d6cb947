// The files of one log's rotation set, in time order.
#pragma once

#include <string>
#include <vector>

namespace NMurLogDecode {

// Numbered backups NAME.NNN from the highest number (oldest) to .000, then
// dated copies NAME.YYYYMMDD by date, each followed by its NAME.YYYYMMDD.NNN
// copies in ascending order, then NAME itself (always last, even when missing).
std::vector<std::string> rotationSet(const std::string& liveName);

}  // namespace NMurLogDecode
