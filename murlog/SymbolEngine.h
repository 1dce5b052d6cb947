// Symbol engine: call-stack lines of a thread from a processor context.
#pragma once

#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

namespace NMurLogger {

// The library's symbol record followed by room for a name of Size characters.
template <size_t Size>
struct CImageHlp_Symbol64 {
    CImageHlp_Symbol64() {
        ZeroMemory(this, sizeof *this);
        symbol.SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
        symbol.MaxNameLength = Size;
    }
    IMAGEHLP_SYMBOL64 symbol;
    char nameRoom[Size];
};

class CSymbolEngine : boost::noncopyable {
public:
    // The live engine of this process, or a new one; the symbol handler lives
    // while someone holds it.
    static boost::shared_ptr<CSymbolEngine> GetInstanceOfCurrentProcess();
    ~CSymbolEngine();

    // One line per frame, innermost first; the walk changes the context.
    std::vector<std::string> GetCallStack(HANDLE thread, CONTEXT& context);
    // "address : module (base)[ : symbol + displacement[ : file (line) + displacement]]"
    std::string GetSymbolInfo(DWORD64 address);

    // A damaged stack may never end the walk.
    static const size_t kMaxFrames = 256;

private:
    explicit CSymbolEngine(HANDLE process);

    BOOL StackWalk64(HANDLE thread, STACKFRAME64& frame, CONTEXT& context);
    // The return addresses of the frame-pointer chain above the frame whose
    // frame pointer is given, appended to `lines` up to kMaxFrames.
    void AppendFramePointerChain(DWORD64 framePointer, std::vector<std::string>& lines);
    DWORD64 SymGetModuleBase64(DWORD64 address);
    BOOL SymGetSymFromAddr64(DWORD64 address, DWORD64& displacement, IMAGEHLP_SYMBOL64& symbol);
    BOOL SymGetLineFromAddr64(DWORD64 address, DWORD& displacement, IMAGEHLP_LINE64& line);

    HANDLE m_process;
};

}  // namespace NMurLogger
