// Path helpers of the emulation switch: long-path prefixes, directory parts,
// joins at the classic length limit, module paths, file existence.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysutil/fileutil.h"
#include "sysutil/pathutil.h"
#include "tests/support/ProbeTestSupport.h"

using NTestSupport::CLogCapture;

namespace {

TEST(NormalizeLongPath, PrefixForms) {
    struct {
        const char* path;
        const char* expected;
    } const cases[] = {
        {"\\\\?\\C:\\Program Files\\Orvello\\Orvello.exe", "C:\\Program Files\\Orvello\\Orvello.exe"},
        {"\\\\?\\UNC\\server\\share\\tools\\Orvello.exe", "\\\\server\\share\\tools\\Orvello.exe"},
        {"C:\\plain\\Orvello.exe", "C:\\plain\\Orvello.exe"},
        {"\\\\server\\share\\Orvello.exe", "\\\\server\\share\\Orvello.exe"},
        {"\\\\?\\unc\\server\\share\\x.exe", "unc\\server\\share\\x.exe"},  // prefixes are case-sensitive
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\x.exe",
         "Volume{00000000-0000-0000-0000-000000000000}\\x.exe"},  // no drive has this volume
        {"", ""},
    };
    // A mismatch prints its input path and the remaining rows still run.
    for (const auto& c : cases) EXPECT_EQ(c.expected, NMurSysUtil::normalizeLongPath(c.path)) << c.path;
}

TEST(NormalizeLongPath, VolumeNameBecomesItsDriveLetter) {
    char volume[256] = {0};
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // The volume query accepts a mount point only with its trailing backslash, as in C:\.
        const std::string mountPoint = std::string(1, letter) + ":\\";
        if (!GetVolumeNameForVolumeMountPointA(mountPoint.c_str(), volume, sizeof(volume))) continue;
        // The first drive of that volume is the one named.
        EXPECT_EQ(mountPoint + "tools\\Orvello.exe",
                  NMurSysUtil::normalizeLongPath(std::string(volume) + "tools\\Orvello.exe"));
        // One drive with a volume name is enough; the skip below is reached only when no letter
        // from A to Z has one.
        return;
    }
    GTEST_SKIP() << "no drive letter with a volume name on this machine";
}

// The cut is at the last separator of either kind, and that separator is dropped:
// C:\a/b\c/Orvello.exe gives C:\a/b\c. A file in a drive's root therefore gives C: without a
// backslash, which Windows reads as the current folder of that drive. A path with no separator
// gives ./ instead of an empty string.
TEST(ExtractDirPath, Forms) {
    struct {
        const char* path;
        const char* expected;
    } const cases[] = {
        {"C:\\Orvello.exe", "C:"},
        {"Orvello.exe", "./"},
        {"", "./"},
        {"C:\\a/b\\c/Orvello.exe", "C:\\a/b\\c"},
        {"C:/a\\b/Orvello.exe", "C:/a\\b"},
        {"\\\\server\\share\\Orvello.exe", "\\\\server\\share"},
        {"C:\\dir\\", "C:\\dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, NMurSysUtil::extractDirPath(c.path)) << c.path;
}

TEST(PathAppend, JoinsWithOneBackslash) {
    CLogCapture capture({"SysUtil.PathUtil"});
    EXPECT_EQ("C:\\dir\\EmulateVirtualMachine", NMurSysUtil::pathAppend("C:\\dir", "EmulateVirtualMachine"));
    EXPECT_EQ("C:\\dir\\EmulateVirtualMachine", NMurSysUtil::pathAppend("C:\\dir\\", "EmulateVirtualMachine"));
    // A successful join logs nothing, with or without the trailing backslash on the directory.
    EXPECT_EQ(std::vector<std::string>(), capture.lines());
}

TEST(PathAppend, RefusesAtTheClassicLimit) {
    CLogCapture capture({"SysUtil.PathUtil"});
    // MAX_PATH is 260 characters with the terminating null, so 3 + 256 = 259 is the longest
    // directory that still fits.
    const std::string directory259 = "C:\\" + std::string(256, 'd');
    const std::string directory260 = directory259 + "e";
    ASSERT_EQ(259u, directory259.size());

    // The directory fits but the joined path would need 261 characters, so the system call fails.
    // The 260-character directory below is refused with a different message. Both return an empty
    // string.
    EXPECT_EQ("", NMurSysUtil::pathAppend(directory259, "x"));
    EXPECT_EQ("", NMurSysUtil::pathAppend(directory260, "x"));
    EXPECT_EQ(std::vector<std::string>({"WARN NMurSysUtil::pathAppend : ::PathAppend() failed : [" + directory259 +
                                            "] [x]",
                                        "WARN NMurSysUtil::pathAppend : Path too long : [" + directory260 + "]"}),
              capture.lines());
    // Each record names the function with its namespace and the source file without folder or
    // extension.
    for (const NTestSupport::CRecord& record : capture.records()) {
        EXPECT_EQ("NMurSysUtil::pathAppend", record.function);
        EXPECT_EQ("pathutil", record.file);
    }
}

TEST(ModulePaths, NameThisProgramAndItsDirectory) {
    const std::string self = NTestSupport::selfPath();
    EXPECT_EQ(self, NMurSysUtil::queryModuleFilePath());
    EXPECT_EQ(self, NMurSysUtil::getModuleFilePath());
    EXPECT_EQ(NTestSupport::selfDirectory(), NMurSysUtil::getModuleDirPath());
    // Whoever adds a file name to this directory must supply the separator.
    EXPECT_NE('\\', NMurSysUtil::getModuleDirPath().back());
}

TEST(IsFileExist, FilesOnlyNotDirectories) {
    NTestSupport::CTempDir dir;
    // A file of zero bytes must still count as existing.
    NTestSupport::writeFile(dir.file("empty"), "");
    EXPECT_TRUE(NMurSysUtil::isFileExist(dir.file("empty")));
    EXPECT_FALSE(NMurSysUtil::isFileExist(dir.path()));
    EXPECT_FALSE(NMurSysUtil::isFileExist(dir.file("missing")));
    EXPECT_FALSE(NMurSysUtil::isFileExist(""));
}

}  // namespace
