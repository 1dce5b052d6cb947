// A plug-in layout library for the configuration checker's tests.
#include "murlog/LogLayoutManager.h"

namespace {

class CPluginLayout : public NMurLogger::CLogLayoutManager {};

}  // namespace

extern "C" __declspec(dllexport) void* MakeLayout(const char*) {
    return static_cast<NMurLogger::CLogLayoutManager*>(new CPluginLayout());
}
