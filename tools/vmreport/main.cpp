// vmreport: why the checker calls this machine a virtual machine, or not. Runs
// the verdict's own probes through the program's code, prints what each read,
// and names the hypervisor from wider evidence that never feeds the verdict.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/vmreport/ReportOutput.h"

namespace {

enum EExitCode { EXIT_NOT_VIRTUAL = 0, EXIT_VIRTUAL = 1, EXIT_USAGE = 2 };

// COM as the program sets it up for its checker: WMI needs both.
class CComSetup {
public:
    CComSetup() : m_initialised(SUCCEEDED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED))) {
        if (m_initialised)
            CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, NULL,
                                 EOAC_NONE, NULL);
    }
    ~CComSetup() {
        if (m_initialised) CoUninitialize();
    }
    CComSetup(const CComSetup&) = delete;
    CComSetup& operator=(const CComSetup&) = delete;

private:
    bool m_initialised;
};

void writeOut(const std::string& text) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Shows what each virtual-machine probe read and whether it decided the verdict, then names "
                 "the hypervisor from the processor, the firmware and the network adapters.\n"
                 "Exit code: 0 not a virtual machine, 1 a virtual machine, 2 a usage error.",
                 "vmreport");
    bool json = false;
    app.add_flag("--json", json, "one JSON document instead of the text tables");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return EXIT_USAGE;
    }

    const CComSetup com;
    NVmReport::CReport report;
    report.verdict = NVmReport::collectVerdictEvidence();
    report.platform = NVmReport::readPlatform();
    report.identification = NVmReport::identify(report.platform);
    writeOut(json ? NVmReport::formatJson(report) : NVmReport::formatText(report));
    return report.verdict.verdict ? EXIT_VIRTUAL : EXIT_NOT_VIRTUAL;
}
