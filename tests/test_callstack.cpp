// Call stacks: frame lines from a captured context and from failures in protected work.
#include <windows.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "murlog/DbgHelpLib.h"
#include "murlog/MurLog.h"
#include "murlog/SymbolEngine.h"
#include "murlog/TryCatchImpl.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogger;

namespace {

// Initializing the symbol handler reads the whole program's debug information
// (seconds under Wine): the program holds one engine, which every test reuses.
// Source lines are loaded only on request; this program asks for them so that
// the third part of a line can be checked.
class CEngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        CDbgHelp::Instance();
        typedef DWORD(WINAPI * CSymOptions)();
        typedef DWORD(WINAPI * CSymSetOptions)(DWORD);
        const HMODULE library = GetModuleHandleA("DbgHelp.dll");
        ASSERT_TRUE(library != NULL);
        const CSymOptions getOptions =
            reinterpret_cast<CSymOptions>(reinterpret_cast<void*>(GetProcAddress(library, "SymGetOptions")));
        const CSymSetOptions setOptions =
            reinterpret_cast<CSymSetOptions>(reinterpret_cast<void*>(GetProcAddress(library, "SymSetOptions")));
        setOptions(getOptions() | SYMOPT_LOAD_LINES);
        engine = CSymbolEngine::GetInstanceOfCurrentProcess();
    }
    void TearDown() override { engine.reset(); }

    static boost::shared_ptr<CSymbolEngine> engine;
};
boost::shared_ptr<CSymbolEngine> CEngineEnvironment::engine;
::testing::Environment* const s_environment = ::testing::AddGlobalTestEnvironment(new CEngineEnvironment);

}  // namespace

// Three frames deep; the work after each call keeps the calls from becoming jumps.
volatile int g_depth = 0;

// A context of the calling function itself. The 32-bit platform capture
// describes its caller's caller (as of its caller's return), so there it runs
// in a frame of its own.
#if defined(_WIN64)
__attribute__((always_inline)) inline void captureOwnContext(CONTEXT& context) { RtlCaptureContext(&context); }
#else
__attribute__((noinline)) void captureOwnContext(CONTEXT& context) { RtlCaptureContext(&context); }
#endif

__attribute__((noinline)) std::vector<std::string> callStackInner() {
    CONTEXT context;
    captureOwnContext(context);
    std::vector<std::string> lines =
        CSymbolEngine::GetInstanceOfCurrentProcess()->GetCallStack(GetCurrentThread(), context);
    ++g_depth;
    return lines;
}
__attribute__((noinline)) std::vector<std::string> callStackMiddle() {
    std::vector<std::string> lines = callStackInner();
    ++g_depth;
    return lines;
}
__attribute__((noinline)) std::vector<std::string> callStackOuter() {
    std::vector<std::string> lines = callStackMiddle();
    ++g_depth;
    return lines;
}

// Null, but unknown to the compiler: the store stays a real fault.
int* volatile g_nowhere = NULL;

__attribute__((noinline)) void faultInner() {
    *g_nowhere = 1;
    ++g_depth;
}
__attribute__((noinline)) void faultMiddle() {
    faultInner();
    ++g_depth;
}
__attribute__((noinline)) void faultOuter() {
    faultMiddle();
    ++g_depth;
}

__attribute__((noinline)) void throwInner() {
    if (g_nowhere == NULL) throw 9;
    ++g_depth;
}
__attribute__((noinline)) void throwMiddle() {
    throwInner();
    ++g_depth;
}
__attribute__((noinline)) void throwOuter() {
    throwMiddle();
    ++g_depth;
}

namespace {

const char kHex[] = "[0-9A-F]{8,}h";

std::string symbolPart(const std::string& function) { return " : " + function + " + "; }

// The names must be found on consecutive lines from `first` on, in order.
void expectFunctionsInOrder(const std::vector<std::string>& lines, size_t first,
                            const std::vector<std::string>& functions) {
    ASSERT_GE(lines.size(), first + functions.size());
    for (size_t i = 0; i < functions.size(); ++i)
        EXPECT_NE(std::string::npos, lines[first + i].find(symbolPart(functions[i])))
            << "line " << first + i << ": " << lines[first + i];
}

const std::vector<std::string> kCallStackFunctions = {"callStackInner", "callStackMiddle", "callStackOuter"};

}  // namespace

TEST(CallStack, NamesTheCallersInnermostFirst) {
    const std::vector<std::string> lines = callStackOuter();
    expectFunctionsInOrder(lines, 0, kCallStackFunctions);
    ASSERT_FALSE(lines.empty());
    const std::regex full(std::string("^") + kHex + " : test_callstack\\.exe \\(" + kHex +
                          "\\) : callStackInner \\+ [0-9A-F]+h : test_callstack\\.cpp \\([0-9]+\\) \\+ [0-9A-F]+h$");
    EXPECT_TRUE(std::regex_match(lines[0], full)) << lines[0];
}

TEST(CallStack, ThreadsWalkingAtOnceShareTheEngine) {
    const boost::shared_ptr<CSymbolEngine> engine = CSymbolEngine::GetInstanceOfCurrentProcess();
    EXPECT_EQ(CEngineEnvironment::engine.get(), engine.get());
    std::vector<std::string> first, second;
    std::thread a([&first]() { first = callStackOuter(); });
    std::thread b([&second]() { second = callStackOuter(); });
    a.join();
    b.join();
    expectFunctionsInOrder(first, 0, kCallStackFunctions);
    expectFunctionsInOrder(second, 0, kCallStackFunctions);
}

// Without an engine held for the program, each walk sets the symbol handler
// up and cleans it up again; threads that overlap in staggered ways must never
// lose the handler of another thread's walk (its lines would lose module and
// symbol).
TEST(CallStack, EnginesMadeAndDroppedByOverlappingThreadsKeepTheirSymbols) {
    boost::shared_ptr<CSymbolEngine> held;
    held.swap(CEngineEnvironment::engine);
    const int kThreads = 4;
    const int kWalks = 6;
    std::vector<std::vector<std::string>> stacks(kThreads * kWalks);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &stacks]() {
            for (int walk = 0; walk < kWalks; ++walk) {
                Sleep(static_cast<DWORD>((t * 7 + walk * 3) % 11));
                stacks[t * kWalks + walk] = callStackOuter();
            }
        });
    for (std::thread& thread : threads) thread.join();
    held.swap(CEngineEnvironment::engine);
    for (size_t i = 0; i < stacks.size(); ++i) {
        SCOPED_TRACE("walk " + std::to_string(i));
        expectFunctionsInOrder(stacks[i], 0, kCallStackFunctions);
    }
}

namespace {

// The lines of the exception handler for one failing protected call.
std::vector<std::string> failureLines(void (*work)()) {
    const boost::shared_ptr<NTestSupport::CRecordingStream> stream =
        boost::make_shared<NTestSupport::CRecordingStream>();
    CLogger* const logger = getFacilityLogger("MurLog.TryCatch", "", "test", 1, "", "", "");
    NTestSupport::attachTestGroup(logger, stream, LOG_DEBUG);
    CDummyTryCatchHandler dummy;
    EXPECT_FALSE(TryCatch(work, dummy, "MurLog", false, false, false));
    static_cast<CLoggerImpl*>(logger)->reset();
    return stream->messages();
}

}  // namespace

TEST(CallStack, FailureInProtectedWorkLogsTheStackOfTheFault) {
    const std::vector<std::string> messages = failureLines(&faultOuter);
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(0u, messages[0].find("Unhandled exception: Code [c0000005]")) << messages[0];
    const std::string prefix = "CallStack[" + std::to_string(GetCurrentThreadId()) + "]: ";
    std::vector<std::string> lines;
    for (size_t i = 1; i < messages.size(); ++i) {
        ASSERT_EQ(0u, messages[i].find(prefix)) << messages[i];
        lines.push_back(messages[i].substr(prefix.size()));
    }
    expectFunctionsInOrder(lines, 0, {"faultInner", "faultMiddle", "faultOuter"});
}

// The stack of a throw is that of the throw site, whatever the guard's
// frames and the run-time library's have done with the stack since.
TEST(CallStack, ThrowInProtectedWorkLogsTheStackOfTheThrow) {
    const std::vector<std::string> messages = failureLines(&throwOuter);
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(0u, messages[0].find("Unhandled exception: Code [e06d7363]")) << messages[0];
    std::vector<std::string> lines;
    size_t inner = std::string::npos;
    for (size_t i = 1; i < messages.size(); ++i) {
        lines.push_back(messages[i]);
        if (inner == std::string::npos && messages[i].find(symbolPart("throwInner")) != std::string::npos)
            inner = lines.size() - 1;
    }
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    ASSERT_NE(std::string::npos, inner) << all;
    expectFunctionsInOrder(lines, inner, {"throwInner", "throwMiddle", "throwOuter"});
}

TEST(SymbolInfo, LineForms) {
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const DWORD64 exported =
        reinterpret_cast<DWORD_PTR>(reinterpret_cast<void*>(GetProcAddress(kernel, "BaseThreadInitThunk")));
    ASSERT_NE(0u, exported);
    struct CCase {
        const char* name;
        DWORD64 address;
        std::string pattern;
    } const cases[] = {
        {"outside every module", 0x10, "^00000010h :  \\(00000000h\\)$"},
        {"symbol of another module", exported,
         std::string("^") + kHex + " : kernel32\\.dll \\(" + kHex + "\\) : BaseThreadInitThunk \\+ 0h( : .*)?$"},
    };
    for (const CCase& c : cases) {
        const std::string line = CEngineEnvironment::engine->GetSymbolInfo(c.address);
        EXPECT_TRUE(std::regex_match(line, std::regex(c.pattern))) << c.name << ": " << line;
    }
}

TEST(DbgHelp, MissingLibraryOrFunctionsAnswerZero) {
    for (const char* library : {"NoSuchDebugHelp.dll", "kernel32.dll"}) {
        SCOPED_TRACE(library);
        CDbgHelp help(library);
        const HANDLE process = GetCurrentProcess();
        CONTEXT context;
        RtlCaptureContext(&context);
        STACKFRAME64 frame = {};
        CImageHlp_Symbol64<1024> symbol;
        IMAGEHLP_LINE64 line = {};
        line.SizeOfStruct = sizeof line;
        DWORD64 displacement = 0;
        DWORD lineDisplacement = 0;
        const DWORD64 address = reinterpret_cast<DWORD_PTR>(&faultInner);
        EXPECT_FALSE(help.SymInitialize(process, NULL, TRUE));
        EXPECT_EQ(0u, help.SymGetModuleBase64(process, address));
        EXPECT_FALSE(help.SymGetSymFromAddr64(process, address, &displacement, &symbol.symbol));
        EXPECT_FALSE(help.SymGetLineFromAddr64(process, address, &lineDisplacement, &line));
        EXPECT_FALSE(help.StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, GetCurrentThread(), &frame, &context,
                                      NULL, NULL, NULL, NULL));
        EXPECT_FALSE(help.MiniDumpWriteDump(process, GetCurrentProcessId(), NULL, MiniDumpNormal, NULL, NULL, NULL));
        EXPECT_FALSE(help.SymCleanup(process));
    }
}
