// Helper of the reliability tests: faults inside protected work on many
// threads at once. Usage: fault_worker <threads>
// Exit code: 0 when every protected call reported its fault and returned,
// 1 when some did not, 2 usage.
#include <windows.h>

#include <cstdlib>
#include <vector>

#include <boost/function.hpp>

#include "murlog/ScopedHandle.h"
#include "murlog/TryCatchImpl.h"

using NMurLogger::CScopedHandle;

namespace {

struct CShared {
    HANDLE start;
    volatile LONG handled;
};

void readThroughNull() {
    volatile int* nowhere = NULL;
    *nowhere = 1;
}

DWORD WINAPI faultOnce(void* parameter) {
    CShared& shared = *static_cast<CShared*>(parameter);
    WaitForSingleObject(shared.start, INFINITE);
    NMurLogger::CDummyTryCatchHandler callback;
    const boost::function<void()> work = &readThroughNull;
    if (!NMurLogger::TryCatch(work, callback, "MurLog", false, false, true)) InterlockedIncrement(&shared.handled);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int threads = atoi(argv[1]);
    CScopedHandle start(CreateEventA(NULL, TRUE, FALSE, NULL));
    CShared shared = {start.get(), 0};
    std::vector<CScopedHandle> owners(threads);
    std::vector<HANDLE> handles;
    for (int t = 0; t < threads; ++t) {
        owners[t].reset(CreateThread(NULL, 0, faultOnce, &shared, 0, NULL));
        if (owners[t].valid()) handles.push_back(owners[t].get());
    }
    SetEvent(start.get());
    if (!handles.empty()) WaitForMultipleObjects(static_cast<DWORD>(handles.size()), &handles[0], TRUE, 300000);
    return shared.handled == threads ? 0 : 1;
}
