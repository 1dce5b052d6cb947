// A failure of the calling thread, captured where this object is made, as
// the exception handler hands one to the mini-dump writer. Shared by the
// dump tests and the diagnostics benchmark.
#pragma once

#include <windows.h>

namespace NTestSupport {

struct CCapturedFailure {
    CCapturedFailure() {
        RtlCaptureContext(&context);
        record = EXCEPTION_RECORD();
        record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
#if defined(_WIN64)
        record.ExceptionAddress = reinterpret_cast<void*>(static_cast<DWORD_PTR>(context.Rip));
#else
        record.ExceptionAddress = reinterpret_cast<void*>(static_cast<DWORD_PTR>(context.Eip));
#endif
        pointers.ExceptionRecord = &record;
        pointers.ContextRecord = &context;
    }
    CONTEXT context;
    EXCEPTION_RECORD record;
    EXCEPTION_POINTERS pointers;
};

}  // namespace NTestSupport
