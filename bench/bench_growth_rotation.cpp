// Growth: the time of one size rotation of a file stream against the number
// of backups it keeps ("(1MxN)", N = 2, 5, 10, 20, 50, 99), with all N
// backups present, so that each rotation drops the oldest and moves every
// other one up. Before each timed write another handle fills the live file
// with records up to its 1 MiB limit, so the one record written takes it
// over; the time is that write, rotation and notice included. Beside it the bare
// protocol with the same rotation by hand (named-mutex wait, move to the end,
// WriteFile; the oldest backup deleted, the others renamed up by one, the
// file flushed, copied to .000 and emptied; release). 8 rounds, each running
// every point, stream and bare in turn: 128 rotations per point and series.
// The backups start full (1 MiB of records each). About 1 minute on an idle
// machine under Wine.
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
const int kRounds = 8;
const int kRotations = 128;  // per point and series
const long long kLimit = 1048576;

// Records up to the limit: one more takes a file holding them over it.
const std::string& fullContent() {
    static std::string content;
    if (content.empty()) {
        const std::string line = CLogStream_file::encodeLine(recordText() + "\r\n");
        while (content.size() + line.size() <= static_cast<size_t>(kLimit)) content += line;
    }
    return content;
}

// A backup, or the live file as other writers would leave it: full, so that
// the next record rotates it.
bool fillToLimit(const std::string& name) {
    CScopedHandle file(CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                   OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    DWORD written = 0;
    return file.valid() && SetEndOfFile(file.get()) &&
           WriteFile(file.get(), fullContent().data(), static_cast<DWORD>(fullContent().size()), &written, NULL) &&
           written == fullContent().size();
}

// Every backup present and full, as after many rotations.
void makeBackups(const std::string& fileName, int backups) {
    for (int i = 0; i < backups; ++i) fillToLimit(backupFileName(fileName, i));
}

// Seconds of `count` writes that each rotate the file.
double streamRotations(CLogStream_file& stream, int count) {
    double seconds = 0;
    for (int i = 0; i < count; ++i) {
        if (!fillToLimit(stream.getFileName())) return 0;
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
        if (!fillToLimit(fileName)) return 0;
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

// The cost of one more backup, from a least-squares line through every
// point (the difference of two noisy points would be mostly noise).
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

std::string slopeNote(const std::vector<std::unique_ptr<CPoint>>& points) {
    std::vector<double> backups, stream, bare;
    for (const std::unique_ptr<CPoint>& point : points) {
        backups.push_back(point->backups);
        stream.push_back(point->milliseconds().stream);
        bare.push_back(point->milliseconds().bare);
    }
    return "ms per added backup (least squares over all points): stream " +
           CGrowthTable::number(slope(backups, stream)) + ", bare " + CGrowthTable::number(slope(backups, bare));
}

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
        CComparison atTen = {0, 0};
        std::string wrong;
        for (const std::unique_ptr<CPoint>& point : points) {
            const CComparison ms = point->milliseconds();
            table.row(point->backups, {ms.stream, ms.bare});
            if (point->backups == 10) atTen = ms;
            if (!backupsAsExpected(point->streamFile, point->backups)) wrong += " x" + std::to_string(point->backups);
        }
        const CComparison atLast = points.back()->milliseconds();
        const double last = points.back()->backups;
        table.note(linearityNote("stream rotation time per backup", 10, atTen.stream / 10, last, atLast.stream / last));
        table.note(linearityNote("bare rotation time per backup", 10, atTen.bare / 10, last, atLast.bare / last));
        table.note(slopeNote(points));
        table.note(wrong.empty() ? "every point kept exactly its number of backups"
                                 : "FAULT: wrong set of backups after rotating at" + wrong);
    } catch (const std::string& reason) {
        printf("file stream could not be opened: %s\n", reason.c_str());
    }
    removeFolder(base);
    return 0;
}
