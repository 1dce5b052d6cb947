// Entry-point probe for the start-up figure of bench_suite: sets the event
// named by its argument as soon as its entry point runs. Linked with every
// module, it passes the same static initialisation as the program (facility
// loggers, the logger manager reading the configuration beside it, its
// watcher and streams); built without them it is the empty program.
#include <windows.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    HANDLE entered = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (!entered) return 3;
    SetEvent(entered);
    CloseHandle(entered);
    return 0;
}
