// Throw-site recorder: every program links it and wraps __cxa_throw and
// __cxa_rethrow with it (top CMakeLists), so a protected call can report where
// a thrown exception came from even after the run-time library has rethrown
// it, and can end a throw whose unwinding a fault cut short.
#include "murlog/TryCatchThrowSite.h"

#include <unwind.h>

#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <typeinfo>

extern "C" void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*))
    __attribute__((noreturn));
extern "C" void __real___cxa_rethrow() __attribute__((noreturn));

namespace NMurLogger {
namespace NDetail {
namespace {

// "GNUCC++\0": the class of the run-time library's own (not dependent) exceptions.
const _Unwind_Exception_Class kPrimaryClass = 0x474e5543432b2b00ULL;

// The library keeps its unwind header right below the thrown object.
_Unwind_Exception* headerOf(void* object) { return static_cast<_Unwind_Exception*>(object) - 1; }

// Called just before the throw raises the thread's uncaught count.
void recordInFlight(CThrowSite& site, void* object) {
    const int depth = std::uncaught_exceptions() + 1;
    if (depth >= 1 && depth <= CThrowSite::kDepths) site.inFlight[depth - 1] = object;
}

#if !defined(_WIN64)
// By the unwind tables, exact in frames without a frame pointer; ends at the
// first frame without tables (the system's thread start).
_Unwind_Reason_Code recordFrame(_Unwind_Context* context, void* argument) {
    CThrowSite& site = *static_cast<CThrowSite*>(argument);
    if (site.frameCount == CThrowSite::kFrames) return _URC_END_OF_STACK;
    int exact = 0;
    const _Unwind_Ptr address = _Unwind_GetIPInfo(context, &exact);
    if (!address) return _URC_END_OF_STACK;
    // A return address may lie past its function's end (the call to the
    // throw is often the last instruction): the call's own last byte names
    // the caller's symbol and line.
    site.frames[site.frameCount++] = reinterpret_cast<void*>(address - (exact ? 0 : 1));
    return _URC_NO_REASON;
}
#endif

}  // namespace

CThrowSite& currentThrowSite() {
    static thread_local CThrowSite site;
    return site;
}

void* thrownObjectOfCurrentException() {
    // libstdc++ keeps exactly the address of the thrown object in exception_ptr.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*), "exception_ptr layout");
    std::exception_ptr current = std::current_exception();
    void* object = NULL;
    memcpy(&object, &current, sizeof object);
    return object;
}

void abandonThrowsAbove(int uncaughtCount) {
    CThrowSite& site = currentThrowSite();
    for (int depth = std::uncaught_exceptions(); depth > uncaughtCount && depth <= CThrowSite::kDepths;
         --depth) {
        void* object = site.inFlight[depth - 1];
        // Unknown (deeper than recorded, or not thrown through the wrappers):
        // left alone rather than guessed.
        if (!object || headerOf(object)->exception_class != kPrimaryClass) return;
        site.inFlight[depth - 1] = NULL;
        __cxxabiv1::__cxa_begin_catch(headerOf(object));
        __cxxabiv1::__cxa_end_catch();
    }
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
    site.frameCount = 0;
    _Unwind_Backtrace(&NMurLogger::NDetail::recordFrame, &site);
    // The first frame is this recorder's own.
    if (site.frameCount > 0) {
        --site.frameCount;
        memmove(site.frames, site.frames + 1, site.frameCount * sizeof site.frames[0]);
    }
#endif
    NMurLogger::NDetail::recordInFlight(site, object);
    __real___cxa_throw(object, type, destroy);
}

extern "C" __attribute__((noreturn, noinline)) void __wrap___cxa_rethrow() {
    NMurLogger::NDetail::CThrowSite& site = NMurLogger::NDetail::currentThrowSite();
    NMurLogger::NDetail::recordInFlight(site, NMurLogger::NDetail::thrownObjectOfCurrentException());
    __real___cxa_rethrow();
}
