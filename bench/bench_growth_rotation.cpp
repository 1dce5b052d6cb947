// Growth: the time of one size rotation of a file stream against the number
// of backups it keeps ("(1MxN)", N = 2, 5, 10, 20, 50, 99), with all N
// backups present, so that each rotation drops the oldest and moves every
// other one up. Before each timed write another handle sets the live file
// just below its 1 MiB limit, so the one record written takes it over; the
// time is that write, rotation and notice included. Beside it the bare
// protocol with the same rotation by hand (named-mutex wait, move to the end,
// WriteFile; the oldest backup deleted, the others renamed up by one, the
// file flushed, copied to .000 and emptied; release). 4 rounds, each running
// every point, stream and bare in turn: 64 rotations per point and series.
// The backups start with one line each. About 40 s on an idle machine under
// Wine.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/FileStreamBench.h"
#include "bench/GrowthTable.h"
#include "murlog/LogStream_file.h"
#include "murlog/ScopedHandle.h"

using namespace NMurLogger;
using namespace NBench;

namespace {

const char kBareMutex[] = "Global\\bench_growth_rotation_bare";
const int kBackupCounts[] = {2, 5, 10, 20, 50, 99};
const int kRounds = 4;
const int kRotations = 64;  // per point and series
const long long kLimit = 1048576;

// Every backup present, each holding one line.
void makeBackups(const std::string& fileName, int backups) {
    const std::string line = CLogStream_file::encodeLine(recordText() + "\r\n");
    for (int i = 0; i < backups; ++i) {
        CScopedHandle file(CreateFileA(backupFileName(fileName, i).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, NULL));
        DWORD written = 0;
        WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, NULL);
    }
}

// The live file, as another writer would leave it: a few bytes below the limit.
bool fillBelowLimit(const std::string& fileName) {
    CScopedHandle file(openAppend(fileName));
    LARGE_INTEGER size;
    size.QuadPart = kLimit - 16;
    return file.valid() && SetFilePointerEx(file.get(), size, NULL, FILE_BEGIN) && SetEndOfFile(file.get());
}

// Seconds of `count` writes that each rotate the file.
double streamRotations(CLogStream_file& stream, int count) {
    double seconds = 0;
    for (int i = 0; i < count; ++i) {
        if (!fillBelowLimit(stream.getFileName())) return 0;
        CStopwatch watch;
        if (!writeStreamRecords(stream, 1, recordText(), "bench_growth_rotation")) return 0;
        seconds += watch.elapsed();
    }
    return seconds;
}

double bareRotations(const std::string& fileName, int backups, int count) {
    CBareWriter writer(fileName, kBareMutex, kLimit, backups);
    if (!writer.valid()) return 0;
    const std::string bytes = CLogStream_file::encodeLine(recordText() + "\r\n");
    double seconds = 0;
    for (int i = 0; i < count; ++i) {
        if (!fillBelowLimit(fileName)) return 0;
        CStopwatch watch;
        writer.write(bytes);
        seconds += watch.elapsed();
    }
    return seconds;
}

// Whether the rotations kept exactly `backups` backups and nothing more.
bool backupsAsExpected(const std::string& fileName, int backups) {
    for (int i = 0; i < backups; ++i)
        if (GetFileAttributesA(backupFileName(fileName, i).c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    return GetFileAttributesA(backupFileName(fileName, backups).c_str()) == INVALID_FILE_ATTRIBUTES;
}

// One number of backups: its folder, the stream's file with its backups, the
// bare loop's file with as many, and the seconds of both.
struct CPoint {
    CPoint(const std::string& base, int backups_)
        : backups(backups_),
          folder(base + "\\x" + std::to_string(backups_)),
          streamFile(folder + "\\stream.log"),
          bareFile(folder + "\\bare.log") {
        CreateDirectoryA(folder.c_str(), NULL);
        makeBackups(streamFile, backups);
        makeBackups(bareFile, backups);
        stream.reset(new CLogStream_file(streamFile + "(1Mx" + std::to_string(backups) + ")", false, "bench",
                                         "bench_growth_rotation", 1));
    }
    ~CPoint() {
        stream.reset();
        removeFolder(folder);
    }
    // Milliseconds per rotation, stream and bare.
    CComparison milliseconds() const {
        const CComparison rates = sums.rates(kRotations);
        const CComparison result = {rates.stream > 0 ? 1000 / rates.stream : NAN,
                                    rates.bare > 0 ? 1000 / rates.bare : NAN};
        return result;
    }

    int backups;
    std::string folder;
    std::string streamFile;
    std::string bareFile;
    std::unique_ptr<CLogStream_file> stream;
    CRoundSums sums;
};

}  // namespace

int main() {
    const std::string base = makeTempFolder("bench_growth_rotation");
    printf("one size rotation (1 MiB file) against the number of backups kept, all present;\n"
           "%d rotations per point and series in %d rounds, each running every point, stream and bare in turn\n\n",
           kRotations, kRounds);
    try {
        std::vector<std::unique_ptr<CPoint>> points;
        for (int backups : kBackupCounts) points.emplace_back(new CPoint(base, backups));
        for (int round = 0; round < kRounds; ++round)
            for (const std::unique_ptr<CPoint>& point : points) {
                point->sums.add(false, streamRotations(*point->stream, kRotations / kRounds));
                point->sums.add(true, bareRotations(point->bareFile, point->backups, kRotations / kRounds));
            }

        CGrowthTable table("rotation_backups", "Time of one size rotation against backups kept", "backups",
                           "ms per rotation", {"backups", "stream", "bare"});
        CComparison atTwo = {0, 0}, atTen = {0, 0};
        std::string wrong;
        for (const std::unique_ptr<CPoint>& point : points) {
            const CComparison ms = point->milliseconds();
            table.row(point->backups, {ms.stream, ms.bare});
            if (point->backups == 2) atTwo = ms;
            if (point->backups == 10) atTen = ms;
            if (!backupsAsExpected(point->streamFile, point->backups)) wrong += " x" + std::to_string(point->backups);
        }
        const CComparison atLast = points.back()->milliseconds();
        const double last = points.back()->backups;
        table.note(linearityNote("stream rotation time per backup", 10, atTen.stream / 10, last, atLast.stream / last));
        table.note(linearityNote("bare rotation time per backup", 10, atTen.bare / 10, last, atLast.bare / last));
        // Without the part every rotation pays whatever the count (the copy of
        // the file, the notice): the cost of one more backup.
        table.note(linearityNote("stream time per backup beyond 2", 10, (atTen.stream - atTwo.stream) / 8, last,
                                 (atLast.stream - atTwo.stream) / (last - 2)));
        table.note(linearityNote("bare time per backup beyond 2", 10, (atTen.bare - atTwo.bare) / 8, last,
                                 (atLast.bare - atTwo.bare) / (last - 2)));
        table.note(wrong.empty() ? "every point kept exactly its number of backups"
                                 : "FAULT: wrong set of backups after rotating at" + wrong);
    } catch (const std::string& reason) {
        printf("file stream could not be opened: %s\n", reason.c_str());
    }
    removeFolder(base);
    return 0;
}
