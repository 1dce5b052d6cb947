// Throw-site recorder: every program links it and wraps __cxa_throw with it
// (top CMakeLists), so a protected call can report where a thrown exception
// came from even after the run-time library has rethrown it.
#include "murlog/TryCatchThrowSite.h"

#include <typeinfo>

extern "C" void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*))
    __attribute__((noreturn));

namespace NMurLogger {
namespace NDetail {

CThrowSite& currentThrowSite() {
    static thread_local CThrowSite site;
    return site;
}

}  // namespace NDetail
}  // namespace NMurLogger

extern "C" __attribute__((noreturn, noinline)) void __wrap___cxa_throw(void* object,
                                                                        std::type_info* type,
                                                                        void (*destroy)(void*)) {
    NMurLogger::NDetail::CThrowSite& site = NMurLogger::NDetail::currentThrowSite();
    site.object = object;
    site.address = __builtin_return_address(0);
#if !defined(_WIN64)
    // i686 exceptions unwind without the platform's dispatch, so the context of
    // the throw is only available here.
    RtlCaptureContext(&site.context);
#endif
    __real___cxa_throw(object, type, destroy);
}
