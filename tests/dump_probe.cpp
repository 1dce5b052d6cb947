// Test helper: fails inside protected work three calls deep, so that the
// handler writes its lines, the dump that "MurLog.defs" beside this program
// asks for, and the call stack.
//   dump_probe <messages file> [<name>]
// With a name, the probe releases the semaphore "<name>_ready" and waits for
// the event "<name>_start" before failing, so that several probes fail at once.
// The messages of the handler and the dump writer go to the file, one a line.
// Exit code 0 when the failure was handled, 1 when the work returned, 2 and up
// for faults of the probe itself.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "murlog/MurLog.h"
#include "murlog/ScopedHandle.h"
#include "murlog/TryCatchImpl.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;

// Null, but unknown to the compiler: the store stays a real fault.
int* volatile g_nowhere = NULL;
volatile int g_depth = 0;

__attribute__((noinline)) void probeInner() {
    *g_nowhere = 1;
    ++g_depth;
}
__attribute__((noinline)) void probeMiddle() {
    probeInner();
    ++g_depth;
}
__attribute__((noinline)) void probeOuter() {
    probeMiddle();
    ++g_depth;
}

namespace {

void record(const char* facility, const boost::shared_ptr<NTestSupport::CRecordingStream>& stream) {
    NTestSupport::attachTestGroup(getFacilityLogger(facility, "", "dump_probe", 1, "", "", ""), stream, LOG_DEBUG);
}

bool waitForStart(const std::string& name) {
    CScopedHandle ready(OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, (name + "_ready").c_str()));
    CScopedHandle start(OpenEventA(SYNCHRONIZE, FALSE, (name + "_start").c_str()));
    return ready.valid() && start.valid() && ReleaseSemaphore(ready.get(), 1, NULL) &&
           WaitForSingleObject(start.get(), 120000) == WAIT_OBJECT_0;
}

}  // namespace

int main(int argc, char** argv) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    if (argc < 2) return 2;
    const boost::shared_ptr<NTestSupport::CRecordingStream> stream =
        boost::make_shared<NTestSupport::CRecordingStream>();
    record("MurLog.TryCatch", stream);
    record("MurLog.MiniDump", stream);
    if (argc > 2 && !waitForStart(argv[2])) return 3;

    CDummyTryCatchHandler dummy;
    const bool completed = TryCatch(&probeOuter, dummy, "MurLog", false, false, false);

    FILE* out = fopen(argv[1], "wb");
    if (!out) return 4;
    for (const std::string& message : stream->messages()) fprintf(out, "%s\n", message.c_str());
    fclose(out);
    return completed ? 1 : 0;
}
