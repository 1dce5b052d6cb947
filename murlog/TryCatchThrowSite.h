// Where the calling thread last threw a C++ exception (see TryCatchThrowSite.cpp).
#pragma once

#include <windows.h>

namespace NMurLogger {
namespace NDetail {

struct CThrowSite {
    void* object;   // the thrown object, to tell a stale record from the current one
    void* address;  // return address of the throwing call
#if !defined(_WIN64)
    CONTEXT context;
#endif
};

CThrowSite& currentThrowSite();

}  // namespace NDetail
}  // namespace NMurLogger
