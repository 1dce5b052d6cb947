// The decoder tool and its parts: lines decoded in parts, the reader's lines
// and records, escapes, following a live file across rotations, exit codes
// and messages, file names of any code page and near 260 characters, files
// larger than 4 GiB; the fields of a record, the filters, JSON and the summary.
#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FileAccess.h"
#include "Follower.h"
#include "LogLineCodec.h"
#include "LogReader.h"
#include "LogRecord.h"
#include "RecordFilter.h"
#include "TextEscape.h"
#include "murlog/ScopedHandle.h"
#include "tests/support/TestSupport.h"

using namespace NMurLogDecode;
using NMurLogger::CScopedHandle;
using NTestSupport::CTempDir;

namespace {

// The constant is 64 bits wide, so products such as 5 * kGiB do not wrap at 4 GiB.
const uint64_t kGiB = 1ull << 30;

// The start byte is chosen by the caller, so the same text can be encoded in different ways while
// a test stays repeatable.
std::string encoded(const std::string& text, uint8_t start) { return encodeLine(text, start) + "\r\n"; }

// Fills up to exactly `size` bytes with letters that depend on the position, so a part that is
// lost, doubled or moved changes the text. A label that is already longer is not cut.
std::string bigText(const std::string& label, size_t size) {
    std::string text = label + " ";
    for (size_t i = text.size(); i < size; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

std::wstring wide(const std::string& ansi) { return pathFromAnsi(ansi).native(); }

// What a sink receives: "<source>:<n>: <text>" for a line, and
// "<source>:<n>: UNDECODABLE <shown>" (" after <printed>" when some of its
// text was passed on) for a report.
class CTranscript : public CLineSink {
public:
    // Both buffers start afresh: m_line with the place in front for entries(), m_text without it
    // for takeTexts().
    void beginLine(const std::string& source, uint64_t number) override {
        m_line = source + ":" + std::to_string(number) + ": ";
        m_text.clear();
    }
    // The text of one line may arrive in several calls, so it is appended; the calls are counted
    // to show whether a long line was passed on before its end.
    void text(const char* data, size_t size) override {
        m_line.append(data, size);
        m_text.append(data, size);
        ++m_parts;
    }
    void endLine() override {
        m_entries.push_back(m_line);
        m_texts.push_back(m_text);
    }
    // A report becomes an entry of its own and leaves m_line alone. Text of a bad line that was
    // already passed on therefore stays as a separate entry before it.
    void undecodable(const std::string& source, uint64_t number, const std::string& start, uint64_t length,
                     uint64_t printed) override {
        // The " after" part is left out when nothing was passed on, so short bad lines have the
        // plain form.
        const std::string report =
            "UNDECODABLE " + showBytes(start, length) + (printed ? " after " + std::to_string(printed) : "");
        m_entries.push_back(source + ":" + std::to_string(number) + ": " + report);
        m_texts.push_back(report);
    }
    std::vector<std::string> entries() const { return m_entries; }
    // The texts since the last call.
    std::vector<std::string> takeTexts() {
        std::vector<std::string> texts;
        // The swap hands the texts over and empties the member, so the next call starts from here.
        // m_entries is not touched and keeps the whole run.
        texts.swap(m_texts);
        return texts;
    }
    size_t parts() const { return m_parts; }

private:
    std::string m_line;
    std::string m_text;
    std::vector<std::string> m_entries;
    std::vector<std::string> m_texts;
    size_t m_parts = 0;
};

// ------------------------------------------------------------ files by wide names

bool writeBytes(const std::wstring& path, const std::string& bytes, bool append = false) {
    // All three sharing flags are given so that the file can be written while a follower has it
    // open. OPEN_ALWAYS keeps the content and creates a missing file; CREATE_ALWAYS empties an
    // existing one.
    const CScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         NULL, append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    if (!file.valid()) return false;
    LARGE_INTEGER zero = {};
    DWORD written = 0;
    // Moving to the end serves both modes, since the end of a new file is 0. A write that stores
    // fewer bytes than asked counts as a failure.
    return SetFilePointerEx(file.get(), zero, NULL, FILE_END) &&
           WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL) &&
           written == bytes.size();
}

// A file that cannot be opened gives an empty string, so a missing file and an empty one look
// alike to the caller. waitForLine relies on this while the output does not exist yet.
std::string readBytes(const std::wstring& path) {
    CInputFile file;
    std::string bytes;
    uint64_t read = 0;
    if (file.open(path)) readToEnd(file, 0, [&](const char* data, size_t size) { bytes.append(data, size); }, read);
    return bytes;
}

// SetEndOfFile cuts at the current position, so the pointer is moved there first. The default of 0
// empties the file but keeps it in place, as a rotation by copy does.
bool truncate(const std::wstring& path, uint64_t size = 0) {
    const CScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL));
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    return file.valid() && SetFilePointerEx(file.get(), end, NULL, FILE_BEGIN) && SetEndOfFile(file.get());
}

// Encoded lines for the labels; every line with a start byte of its own, so
// the first bytes of every generation differ, as the writer's random byte
// makes them.
std::string lines(const std::vector<std::string>& labels) {
    // The counter lives on between calls, so encoding the same label twice gives different bytes.
    // A test that needs the same bytes again must keep the string. The value wraps after 255, so a
    // start byte returns only after 256 lines.
    static uint8_t start = 0;
    std::string bytes;
    for (const std::string& label : labels) bytes += encoded(label, ++start);
    return bytes;
}

void removeTree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    // The caller gives the path with the extended-length prefix, which the recursion passes on, so
    // deep trees can be listed too.
    const HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            // Following these two entries would lead back into the same folder or out of it, and
            // the recursion would delete there.
            if (name == L"." || name == L"..") continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(path + L"\\" + name);
            else
                DeleteFileW((path + L"\\" + name).c_str());
        } while (FindNextFileW(find, &data));
        // The search handle is closed before the folder is removed, because an open one keeps the
        // folder from going away.
        FindClose(find);
    }
    // Only an empty folder can be removed, so its content has to go first.
    RemoveDirectoryW(path.c_str());
}

// A folder of any name below a temporary folder, removed with all it holds.
class CWideFolder {
public:
    // The prefix lifts the 260 character limit for this class's own calls. m_base is declared
    // before m_path, so its path exists when this initialiser reads it.
    explicit CWideFolder(const std::wstring& name) : m_path(L"\\\\?\\" + wide(m_base.path()) + L"\\" + name) {
        CreateDirectoryW(m_path.c_str(), NULL);
    }
    // The tree goes first; m_base, destroyed after this body, then removes the temporary folder
    // around it.
    ~CWideFolder() { removeTree(m_path); }
    // The folder's name without the extended-length prefix.
    std::wstring path() const { return m_path.substr(4); }
    // The names handed out have no prefix, so the tool under test gets them as a user would type
    // them.
    std::wstring file(const std::wstring& name) const { return path() + L"\\" + name; }

private:
    CTempDir m_base;
    std::wstring m_path;
};

// ------------------------------------------------------------ the tool as a process

std::wstring decoderPath() { return wide(NTestSupport::selfDirectory()) + L"\\..\\tools\\murlogdecode.exe"; }

// Inner quotes are not escaped, which is enough for file names, as Windows allows none in them. A
// text that ends in a backslash would lose its closing quote when the command line is split.
std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The decoder run with a UTF-16 command line; its standard output and error
// go to files of a folder of their own. Killed at the end of its scope.
class CDecoderRun {
public:
    explicit CDecoderRun(const std::wstring& arguments, const std::wstring& workingDirectory = std::wstring())
        : m_out(m_outputs.file("stdout.txt")), m_err(m_outputs.file("stderr.txt")) {
        // The TRUE makes the two output handles inheritable; without it the child could not use
        // them.
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
        // Sharing for reading lets the test look at the output while the tool still runs.
        const CScopedHandle out(CreateFileA(m_out.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        const CScopedHandle err(CreateFileA(m_err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        // CreateProcessW may write into the command line, so it is built in a string of its own
        // and passed as &command[0].
        std::wstring command = quoted(decoderPath()) + L" " + arguments;
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out.get();
        startup.hStdError = err.get();
        PROCESS_INFORMATION info;
        // `info` is filled only when the call succeeds, so it is not read on the way through this
        // branch. Inheriting is switched on here as well, since inheritable handles alone are not
        // enough.
        if (!out.valid() || !err.valid() ||
            !CreateProcessW(NULL, &command[0], NULL, NULL, TRUE, 0, NULL,
                            workingDirectory.empty() ? NULL : workingDirectory.c_str(), &startup, &info)) {
            m_error = GetLastError();
            return;
        }
        // Only the process is waited for, so the thread's handle can be closed at once; the
        // process handle goes to m_process, which owns it from then on.
        CloseHandle(info.hThread);
        m_process.reset(info.hProcess);
    }
    // A follower does not end by itself and is stopped here. The wait after the termination lets
    // Windows close the tool's files before m_outputs removes the folder they are in.
    ~CDecoderRun() {
        if (m_process.valid() && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(m_process.get(), 99);
            WaitForSingleObject(m_process.get(), 10000);
        }
    }
    bool started() const { return m_process.valid(); }
    DWORD startError() const { return m_error; }
    // The exit code, or ~0u when it did not end in time.
    DWORD wait(DWORD timeoutMs = 120000) {
        // The value stays ~0u both when the process never started and when the time runs out, and
        // no expected exit code equals it.
        DWORD code = ~0u;
        if (started() && WaitForSingleObject(m_process.get(), timeoutMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(m_process.get(), &code);
        return code;
    }
    std::string output() const { return NTestSupport::readFile(m_out); }
    std::string errors() const { return NTestSupport::readFile(m_err); }

private:
    CTempDir m_outputs;
    std::string m_out;
    std::string m_err;
    CScopedHandle m_process;
    DWORD m_error = 0;
};

// Only CRLF ends a line, so a lone line feed stays inside one. A last piece without an end is
// kept: "a\r\nb" gives "a" and "b", and an empty text gives nothing.
std::vector<std::string> outputLines(const std::string& bytes) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        result.push_back(bytes.substr(start, end - start));
    if (start < bytes.size()) result.push_back(bytes.substr(start));
    return result;
}

// Waits until the file's lines hold `line`; false after 20 s.
bool waitForLine(const std::wstring& path, const std::string& line) {
    // The whole file is read again each time, 400 times at 50 ms. A line caught half written does
    // not compare equal and is simply found on a later pass.
    for (int i = 0; i < 400; ++i) {
        const std::vector<std::string> found = outputLines(readBytes(path));
        for (const std::string& text : found)
            if (text == line) return true;
        Sleep(50);
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- decoding in parts

TEST(LineDecoder, AgreesWithWholeLineDecodingWhereverCut) {
    // The base line has 3000 characters of text, long enough for cuts far from both ends.
    const std::string longLine = encodeLine(bigText("long", 3000), 9);
    std::string padInside = longLine;
    padInside[2000] = '=';
    // Sound and damaged lines are mixed, and none has its verdict written beside it: decodeLine
    // gives the expected result, so the test checks that both ways agree.
    const std::vector<std::string> lines = {
        encodeLine("", 1), encodeLine("a", 2), encodeLine("ab", 3), encodeLine("abc", 4),
        encodeLine("text", 5) + "\r", encodeLine("ab", 6) + "\r\r", "", "!", "!\r", "x" + encodeLine("ab", 7).substr(1),
        "!QQ==QUJD", "!QUJ", "!QUJD*", "!QU\rJD", longLine, longLine + "\r", padInside, longLine.substr(0, 3001),
        longLine.substr(0, 3000) + "\r"};
    for (const std::string& line : lines) {
        std::string wholeText;
        const bool whole = decodeLine(line, wholeText);
        std::vector<size_t> cuts;
        // A line of up to 40 bytes is cut at every position. For longer ones every pair would take
        // too long, so a few places near the ends and inside are used.
        if (line.size() <= 40) {
            for (size_t i = 0; i <= line.size(); ++i) cuts.push_back(i);
        } else {
            for (size_t cut : {size_t(0), size_t(1), size_t(2), size_t(1023), size_t(1029), size_t(2001),
                               line.size() - 5, line.size() - 1, line.size()})
                cuts.push_back(cut);
        }
        for (size_t first : cuts)
            for (size_t second : cuts) {
                // The cuts must be in order, as they bound three pieces. Equal cuts are kept on
                // purpose: they feed an empty piece.
                if (second < first) continue;
                CLineDecoder decoder;
                std::string text;
                bool sound = decoder.feed(line.data(), first, text);
                // The call stands to the left of "&& sound", so it is made even after an earlier
                // piece failed. The other way round the decoder would miss the rest of the line.
                sound = decoder.feed(line.data() + first, second - first, text) && sound;
                sound = decoder.feed(line.data() + second, line.size() - second, text) && sound;
                sound = decoder.finish(text) && sound;
                ASSERT_EQ(whole, sound) << line.substr(0, 40) << " cut at " << first << ", " << second;
                // The text is compared only for a sound line; what a decoder has given out before
                // it meets an error may depend on the cuts.
                if (whole) {
                    ASSERT_EQ(wholeText, text) << line.substr(0, 40) << " cut at " << first << ", " << second;
                }
            }
    }
}

TEST(LogReader, SplitsLinesAndRecordsAlikeWhateverTheChunks) {
    // An encoded line cut after 22 characters and without a line end, as a broken-off write leaves
    // it.
    const std::string torn = encodeLine(bigText("torn", 40), 2).substr(0, 22);
    const std::string input = encoded("one", 1) +         // 1
                              "\r\n" +                    // 2: no record
                              "garbage\r\n" +             // 3
                              torn + encoded("glued", 3) +  // 4: a torn record, the next glued to it
                              "x!\n" +                    // 5: two pieces, neither a record
                              encodeLine("last", 4);      // 6: no line end
    const std::vector<std::string> expected = {
        "s:1: one",
        "s:2: UNDECODABLE ",
        "s:3: UNDECODABLE garbage",
        "s:4: UNDECODABLE " + torn,
        "s:4: glued",
        "s:5: UNDECODABLE x",
        "s:5: UNDECODABLE !",
        "s:6: last"};
    // Chunks of 1, 2, 3, 5 and 13 bytes put borders inside line ends, inside records and at the
    // glued start; the last size feeds everything at once. Each size gets a fresh reader.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(13), input.size()}) {
        CTranscript transcript;
        CLogReader reader(transcript);
        reader.setSource("s");
        for (size_t i = 0; i < input.size(); i += chunk)
            reader.feed(input.data() + i, std::min(chunk, input.size() - i));
        // Without this call the last line, which has no line end, would stay in the reader.
        reader.finish();
        EXPECT_EQ(expected, transcript.entries()) << "chunks of " << chunk;
    }
}

TEST(LogReader, HoldsOnlyABoundedPartOfALongLine) {
    // The reader is told to hold no more than 100 bytes, far below the length of both lines, so it
    // must pass text on before it has seen the end.
    const size_t held = 100;
    const std::string text = bigText("long", 1000);
    // 1200 sound characters and then a "*" make 1201 bytes, so the error shows only at the very
    // end of the line.
    const std::string bad = encodeLine(text, 5).substr(0, 1200) + "*";
    CTranscript transcript;
    CLogReader reader(transcript, held);
    reader.setSource("s");
    const std::string input = encoded(text, 5) + bad + "\r\n";
    for (size_t i = 0; i < input.size(); i += 64) reader.feed(input.data() + i, std::min<size_t>(64, input.size() - i));
    reader.finish();

    const std::vector<std::string> entries = transcript.entries();
    // The good line gives one entry. The bad one gives two: the text passed on before the error,
    // and the report.
    ASSERT_EQ(3u, entries.size());
    EXPECT_EQ("s:1: " + text, entries[0]);
    EXPECT_GT(transcript.parts(), 2u);  // passed on as it decoded
    // A long line found bad at its end: the text passed on so far, then the
    // report that says so.
    const std::string partial = entries[1].substr(5);
    // The first five characters are "s:2: ". More text than the held amount must have been passed
    // on by the time the line turned bad.
    EXPECT_GT(partial.size(), held);
    // The text is correct as far as it goes; only its end is missing.
    EXPECT_EQ(text.substr(0, partial.size()), partial);
    EXPECT_EQ("s:2: UNDECODABLE " + bad.substr(0, kShownBytes) + "... (1201 bytes) after " +
                  std::to_string(partial.size()),
              entries[2]);
}

TEST(LogReader, CountsLinesAndBytesPastFourGiB) {
    CTranscript transcript;
    CLogReader reader(transcript);
    // The count starts above 2^32, which is 4294967296, so the next line is 5000000001 and a
    // 32-bit counter would give another number.
    reader.setSource("s", 5000000000ull);
    const std::string first = encoded("a", 1);
    reader.feed(first.data(), first.size());
    // Five GiB of zero bytes: one line that is no record.
    const std::vector<char> zeros(1 << 20, '\0');
    // One buffer of 1 MiB is fed 5120 times, so the test itself needs little memory for the 5 GiB.
    for (uint64_t fed = 0; fed < 5 * kGiB; fed += zeros.size()) reader.feed(zeros.data(), zeros.size());
    const std::string rest = "\n" + encoded("b", 2);
    reader.feed(rest.data(), rest.size());
    reader.finish();
    // The report shows only the first kShownBytes bytes but gives the full length, so these bytes
    // and the length are passed to showBytes separately.
    EXPECT_EQ((std::vector<std::string>{"s:5000000001: a",
                                        "s:5000000002: UNDECODABLE " + showBytes(std::string(kShownBytes, '\0'), 5 * kGiB),
                                        "s:5000000003: b"}),
              transcript.entries());
    // The number is written out once, so that the check does not rest on showBytes alone.
    EXPECT_NE(std::string::npos, transcript.entries()[1].find("... (5368709120 bytes)"));
}

TEST(TextEscape, ControlCharactersAndShownBytes) {
    // The length is given because the text contains a zero byte, where a plain C string would end.
    // Backslashes and bytes above 0x7f pass unchanged here.
    EXPECT_EQ("a\\nb\\rc\\td\\x1b[2Je\\x7f\\x00 \\ \xe9\x83\\", escapeControls(std::string("a\nb\rc\td\x1b[2Je\x7f\0 \\ \xe9\x83\\", 20)));
    // showBytes also escapes the backslash and the high byte, so its result can be read without
    // doubt. The length of 7 equals the bytes given, so nothing is added.
    EXPECT_EQ("ok \\x5c \\x0d\\xe9", showBytes("ok \\ \r\xe9", 7));
    // Two bytes of a line of 300: the given length is larger than the text, so dots and the full
    // length follow.
    EXPECT_EQ("ab... (300 bytes)", showBytes("ab", 300));
}

// ---------------------------------------------------------------- following

namespace {

class Follow : public ::testing::Test {
protected:
    // The follower gets the transcript by reference and writes its notices into m_notices, so both
    // must exist before it is used and outlive it.
    Follow()
        : m_live(wide(m_dir.file("app.log"))),
          m_follower(m_live, m_transcript, [this](const std::string& text) { m_notices.push_back(text); }) {}

    std::wstring copy(const std::wstring& suffix) const { return m_live + suffix; }
    // Returns only the texts that this poll brought, so each expectation stands for one step.
    // Entries with their places remain in the transcript.
    std::vector<std::string> poll() {
        m_follower.poll();
        return m_transcript.takeTexts();
    }
    // Size rotation: the backups move one number on, the live file is copied
    // to .000 and emptied.
    void rotate() {
        // At the first rotation there may be no .000 to move, so the result is not checked.
        MoveFileExW(copy(L".000").c_str(), copy(L".001").c_str(), MOVEFILE_REPLACE_EXISTING);
        // The TRUE makes the copy fail if .000 still exists, so an older copy cannot be
        // overwritten unseen.
        ASSERT_TRUE(CopyFileW(m_live.c_str(), copy(L".000").c_str(), TRUE));
        ASSERT_TRUE(truncate(m_live));
    }

    // The order of these members is needed: m_live is made from m_dir, and m_follower comes last
    // so that it is built after all it refers to and destroyed before it.
    CTempDir m_dir;
    std::wstring m_live;
    CTranscript m_transcript;
    std::vector<std::string> m_notices;
    CFollower m_follower;
};

}  // namespace

TEST_F(Follow, ReadsWhatWasWrittenBeforeARotationFromTheCopy) {
    // The encoded line is kept because it is written in two parts, and a second call of lines
    // would give other bytes.
    const std::string c = lines({"c"});
    ASSERT_TRUE(writeBytes(m_live, lines({"a"}) + c.substr(0, 5)));
    m_follower.start(nullptr);
    // The five bytes of "c" are no complete line yet, so they are held back and not reported.
    EXPECT_EQ((std::vector<std::string>{"a"}), poll());

    // The rest of "c" and all of "b" are in the live file only for a moment; when the next poll
    // comes they are to be found in .000.
    ASSERT_TRUE(writeBytes(m_live, c.substr(5) + lines({"b"}), true));
    rotate();
    ASSERT_TRUE(writeBytes(m_live, lines({"d"}), true));
    // The copy is finished first and then the new file is read from its start, which keeps the
    // order of writing.
    EXPECT_EQ((std::vector<std::string>{"c", "b", "d"}), poll());
    // The line begun in the live file is placed in the copy that holds it now.
    const std::vector<std::string> entries = m_transcript.entries();
    ASSERT_EQ(4u, entries.size());
    // "c" is the second line of the copy, after "a", which was printed from the live file and must
    // not come again.
    EXPECT_EQ(m_dir.file("app.log.000") + ":2: c", entries[1]);
    EXPECT_EQ(m_dir.file("app.log") + ":1: d", entries[3]);
    ASSERT_EQ(1u, m_notices.size());
    EXPECT_EQ(m_dir.file("app.log") + " was rotated; following the new file", m_notices[0]);
}

TEST_F(Follow, TwoRotationsBetweenPollsLoseNothing) {
    ASSERT_TRUE(writeBytes(m_live, lines({"a"})));
    m_follower.start(nullptr);
    EXPECT_EQ((std::vector<std::string>{"a"}), poll());
    ASSERT_TRUE(writeBytes(m_live, lines({"b"}), true));
    rotate();
    ASSERT_TRUE(writeBytes(m_live, lines({"c"}), true));
    // Now .001 holds "a" and "b", .000 holds "c" and the live file "d". The follower has to find
    // the place it had reached in .001 and then read .000 in full.
    rotate();
    ASSERT_TRUE(writeBytes(m_live, lines({"d"}), true));
    EXPECT_EQ((std::vector<std::string>{"b", "c", "d"}), poll());
}

TEST_F(Follow, ARotationOfAFileThatWasEmptyWhenLastPolledLosesNothing) {
    ASSERT_TRUE(writeBytes(m_live, ""));
    // The older copy is there before following starts. With nothing read from the live file yet,
    // the follower has no content to recognise its copy by, and must not take this one for it.
    ASSERT_TRUE(writeBytes(copy(L".000"), lines({"old"})));
    m_follower.start(nullptr);
    EXPECT_TRUE(poll().empty());
    ASSERT_TRUE(writeBytes(m_live, lines({"a"}), true));
    rotate();
    ASSERT_TRUE(writeBytes(m_live, lines({"b"}), true));
    // After the rotation "old" is in .001 and "a" in .000; only the second is new.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), poll());
}

TEST_F(Follow, ADayCopyAppendedToAnOlderOneIsReadFromWhereItWasAppended) {
    const std::wstring dated = copy(L".20240130");
    // The dated copy already has a line, so the content of the live file will not stand at its
    // start.
    ASSERT_TRUE(writeBytes(dated, lines({"old"})));
    ASSERT_TRUE(writeBytes(m_live, lines({"a"})));
    m_follower.start(nullptr);
    EXPECT_EQ((std::vector<std::string>{"a"}), poll());
    ASSERT_TRUE(writeBytes(m_live, lines({"b"}), true));
    ASSERT_TRUE(writeBytes(dated, readBytes(m_live), true));  // the merge of a day rotation
    ASSERT_TRUE(truncate(m_live));
    ASSERT_TRUE(writeBytes(m_live, lines({"c"}), true));
    // The live file's content is found behind "old", and reading goes on after "a", which was
    // printed before.
    EXPECT_EQ((std::vector<std::string>{"b", "c"}), poll());
    // The dated copy now holds "old", "a" and "b", so "b" is its third line.
    EXPECT_EQ(m_dir.file("app.log.20240130") + ":3: b", m_transcript.entries()[1]);
}

TEST_F(Follow, ACopyStillBeingMadeIsNotPrintedTwice) {
    ASSERT_TRUE(writeBytes(m_live, lines({"a"})));
    m_follower.start(nullptr);
    EXPECT_EQ((std::vector<std::string>{"a"}), poll());
    ASSERT_TRUE(writeBytes(m_live, lines({"b"}), true));
    const std::string generation = readBytes(m_live);
    // Half of the copy exists while the live file is still whole, the state in the middle of a
    // rotation.
    ASSERT_TRUE(writeBytes(copy(L".000"), generation.substr(0, generation.size() / 2)));
    // The live file still has everything, so "b" is read from there and the unfinished copy is
    // left alone.
    EXPECT_EQ((std::vector<std::string>{"b"}), poll());
    ASSERT_TRUE(writeBytes(copy(L".000"), generation));
    ASSERT_TRUE(truncate(m_live));
    ASSERT_TRUE(writeBytes(m_live, lines({"c"}), true));
    // When the rotation is complete, the copy holds nothing beyond what was printed, so only the
    // new file's line comes.
    EXPECT_EQ((std::vector<std::string>{"c"}), poll());
}

TEST_F(Follow, LinesInNoCopyAreReportedNotSkipped) {
    // Kept in a variable because the report must show the very bytes that were written.
    const std::string b = lines({"a partial line"});
    ASSERT_TRUE(writeBytes(m_live, lines({"a"}) + b.substr(0, 6)));
    m_follower.start(nullptr);
    EXPECT_EQ((std::vector<std::string>{"a"}), poll());
    ASSERT_TRUE(truncate(m_live));  // emptied without a copy
    ASSERT_TRUE(writeBytes(m_live, lines({"c"}), true));
    // The six bytes had been read but never became a line. They are reported before the new
    // content, so the reader of the output can see that something was lost.
    EXPECT_EQ((std::vector<std::string>{"UNDECODABLE " + b.substr(0, 6), "c"}), poll());
    ASSERT_FALSE(m_notices.empty());
    // The label "x" encodes to the same length as "a", so the sum is the size of the first line
    // and the six bytes after it, the point up to which the file was read.
    EXPECT_EQ(m_dir.file("app.log") + " was rotated, and what was written to it after byte " +
                  std::to_string(lines({"x"}).size() + 6) + " before the rotation is in none of its rotated copies",
              m_notices[0]);
}

TEST_F(Follow, AWriteCutBackByItsWriterIsNoRotation) {
    const std::string a = lines({"a"});
    const std::string torn = lines({"a record that a full disk cut short"}).substr(0, 20);
    ASSERT_TRUE(writeBytes(m_live, a + lines({"b"}) + torn));
    m_follower.start(nullptr);
    // The 20 bytes after "b" have no line end, so they wait for the rest.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), poll());
    // The line for "b" takes 7 bytes with its line end, so the cut leaves both whole lines and
    // removes just the piece.
    ASSERT_TRUE(truncate(m_live, a.size() + 7));  // cut back to where the torn record began
    ASSERT_TRUE(writeBytes(m_live, lines({"c"}), true));
    EXPECT_EQ((std::vector<std::string>{"c"}), poll());
    EXPECT_EQ(m_dir.file("app.log") + ":3: c", m_transcript.entries().back());
    EXPECT_TRUE(m_notices.empty());
}

// ---------------------------------------------------------------- the tool

TEST(DecoderTool, ExitCodesAndMessages) {
    CWideFolder folder(L"tool");
    const std::wstring good = folder.file(L"good.log");
    const std::wstring bad = folder.file(L"bad.log");
    const std::wstring missing = folder.file(L"missing.log");
    // The bytes are kept, since the end of the test checks that the refused runs left this file as
    // it was.
    const std::string goodBytes = lines({"g1", "g2"});
    ASSERT_TRUE(writeBytes(good, goodBytes));
    ASSERT_TRUE(writeBytes(bad, lines({"b1"}) + "junk\r\n"));
    // Messages show names in this form, so the expected texts are built with the same function.
    const std::string shownMissing = shownName(missing);
    // The exit code is 0 when all went well, 1 when an undecodable line was met and 2 for a wrong
    // command line or a file that cannot be used. A missing input gives 2, but the other file is
    // still decoded.
    const struct {
        std::wstring arguments;
        DWORD exitCode;
        std::string error;
        std::vector<std::string> output;
    } cases[] = {
        {quoted(good), 0, "", {"g1", "g2"}},
        {quoted(bad), 1, "", {"b1", shownName(bad) + ":2: undecodable line: junk"}},
        {quoted(missing) + L" " + quoted(good), 2, "murlogdecode: cannot open " + shownMissing + ": ", {"g1", "g2"}},
        {L"-o " + quoted(folder.file(L"no\\such\\out.txt")) + L" " + quoted(good), 2,
         "murlogdecode: cannot write " + shownName(folder.file(L"no\\such\\out.txt")) + ": ", {}},
        {L"--bogus " + quoted(good), 2, "murlogdecode: unknown option --bogus\r\n", {}},
        {L"-f -i 0 " + quoted(good), 2, "murlogdecode: -i needs a number of milliseconds", {}},
        {L"-f -i 5x " + quoted(good), 2, "murlogdecode: -i needs a number of milliseconds", {}},
        {L"-f " + quoted(good) + L" " + quoted(good), 2, "murlogdecode: --follow takes one FILE", {}},
        {L"-f", 2, "murlogdecode: --follow takes one FILE", {}},
        {quoted(good) + L" -o", 2, "murlogdecode: -o needs a file name", {}},
        {L"--level LOUD " + quoted(good), 2, "murlogdecode: --level needs a level name", {}},
        {L"--since 2024/1/31 " + quoted(good), 2, "murlogdecode: --since needs a date and time", {}},
        {L"--pid x " + quoted(good), 2, "murlogdecode: --pid needs a number", {}},
        {L"--stats -f " + quoted(good), 2, "murlogdecode: --stats sums up files that end", {}},
        // A repeatable option takes one value each time: the file stays a file.
        {L"--grep g2 " + quoted(good), 0, "", {"g2"}},
        // Writing over a file that is read would empty it first (and one that
        // grows with what is read from it would never end): refused, the file kept.
        {quoted(good) + L" -o " + quoted(good), 2,
         "murlogdecode: cannot write " + shownName(good) + ": it is one of the files read", {}},
        {L"--set " + quoted(bad) + L" -o " + quoted(bad), 2,
         "murlogdecode: cannot write " + shownName(bad) + ": it is one of the files read", {}},
    };
    for (const auto& c : cases) {
        CDecoderRun run(c.arguments);
        ASSERT_TRUE(run.started()) << run.startError();
        // The wait has to come before the output is read, otherwise the files could still be
        // incomplete.
        EXPECT_EQ(c.exitCode, run.wait()) << shownName(c.arguments);
        EXPECT_EQ(c.output, outputLines(run.output())) << shownName(c.arguments);
        // Only the start of the message is compared, because for a file that cannot be opened or
        // written the system's own text follows.
        if (c.error.empty())
            EXPECT_EQ("", run.errors()) << shownName(c.arguments);
        else
            EXPECT_EQ(0u, run.errors().find(c.error)) << shownName(c.arguments) << ": " << run.errors();
    }
    EXPECT_EQ(goodBytes, readBytes(good));
}

namespace {

// The date is fixed, so tests vary only the time. The caller pads `ids` and `level` to the width
// of the log's layout.
std::string record(const char* time, const char* ids, const char* level, const char* name, const std::string& text) {
    return std::string("2024/01/31 ") + time + " " + ids + " " + level + " " + name + ": " + text;
}

}  // namespace

TEST(DecoderTool, FiltersJsonAndSummaryOverASet) {
    CWideFolder folder(L"filters");
    const std::wstring live = folder.file(L"app.log");
    const std::string warn = record("09:00:00.000", "10/20    ", "WARN ", "App.Net", "slow \"peer\" caf\xe9");
    const std::string info = record("10:00:00.000", "10/21    ", "INFO ", "App.Store", "saved");
    const std::string error = record("11:00:00.000", "11/20    ", "ERROR", "App.Net.Http", "refused");
    // The rotated copy has two records and a bad line, the live file a notice without fields and
    // one record. Read as a set, the copy comes first, so the bad line is the third of five.
    ASSERT_TRUE(writeBytes(live + L".000", lines({warn, info}) + "junk\r\n"));
    ASSERT_TRUE(writeBytes(live, lines({"log have been rotated.", error})));
    const std::wstring set = L"--set " + quoted(live);

    // WARN admits the warning and the error, the exclusion removes the error's logger, and process
    // 10 leaves the warning. The bad line has no fields to test and is shown in any case.
    CDecoderRun filtered(L"--level WARN --facility \"App.**;-App.Net.Http\" --pid 10 " + set);
    EXPECT_EQ(1u, filtered.wait());  // the undecodable line is shown and counts
    EXPECT_EQ((std::vector<std::string>{warn, shownName(live + L".000") + ":3: undecodable line: junk"}),
              outputLines(filtered.output()));
    // A bound that names an hour or a minute takes in all of it, so 10:00:00.000 lies within and
    // the lines at 9 and 11 do not.
    CDecoderRun timed(L"-H --since \"2024/01/31 10\" --until \"2024/01/31 10:59\" " + set);
    EXPECT_EQ(1u, timed.wait());
    // at(0) throws when there is no output, which fails the test without reading past the end.
    EXPECT_EQ(shownName(live + L".000") + ":2: " + info, outputLines(timed.output()).at(0));

    CDecoderRun json(L"--json " + set);
    EXPECT_EQ(1u, json.wait());
    const std::vector<std::string> objects = outputLines(json.output());
    // Each of the five lines gives one object, also the bad one and the notice, so the indexes
    // below follow the order of the set.
    ASSERT_EQ(5u, objects.size());
    // ASCII with \u escapes, the texts read in the ANSI code page, as the listener writes them.
    EXPECT_NE(std::string::npos, objects[0].find("caf\\u00e9")) << objects[0];
    const nlohmann::json first = nlohmann::json::parse(objects[0]);
    for (const char* field : {"time", "computer", "process", "pid", "tid", "level", "levelName", "facility",
                              "message", "function", "file", "line"})
        EXPECT_TRUE(first.contains(field)) << field;
    EXPECT_EQ("2024-01-31T09:00:00.000", first["time"]);
    EXPECT_EQ("App", first["process"]);
    EXPECT_EQ(10, first["pid"]);
    EXPECT_EQ(20, first["tid"]);
    EXPECT_EQ(5, first["level"]);
    EXPECT_EQ("WARN", first["levelName"]);
    EXPECT_EQ("App.Net", first["facility"]);
    // The parser turns the escape into UTF-8, so the single byte 0xe9 of the log comes back as two
    // bytes.
    EXPECT_EQ("slow \"peer\" caf\xc3\xa9", first["message"]);
    const nlohmann::json junk = nlohmann::json::parse(objects[2]);
    EXPECT_EQ("undecodable line", junk["error"]);
    EXPECT_EQ(3, junk["logLine"]);
    EXPECT_EQ("junk", junk["bytes"]);
    const nlohmann::json notice = nlohmann::json::parse(objects[3]);
    // The notice is not a record, so its level is null, and the whole line is its message.
    EXPECT_TRUE(notice["level"].is_null());
    EXPECT_EQ("log have been rotated.", notice["message"]);

    // With both options the summary itself is one JSON object, so the output is parsed as a whole.
    CDecoderRun stats(L"--stats --json " + set);
    EXPECT_EQ(1u, stats.wait());
    const nlohmann::json summary = nlohmann::json::parse(stats.output());
    EXPECT_EQ(2u, summary["files"].size());
    // The three counts add up to the five lines: three records, the notice among the other lines,
    // and the bad line.
    EXPECT_EQ(3, summary["records"]);
    EXPECT_EQ(1, summary["otherLines"]);
    EXPECT_EQ(1, summary["undecodable"]);
    EXPECT_EQ("2024-01-31T09:00:00.000", summary["first"]);
    EXPECT_EQ("2024-01-31T11:00:00.000", summary["last"]);
    EXPECT_EQ(nlohmann::json::parse(R"({"ERROR":1,"WARN":1,"INFO":1})"), summary["levels"]);
    EXPECT_EQ(nlohmann::json::parse(R"({"App.Net":1,"App.Net.Http":1,"App.Store":1})"), summary["facilities"]);
    CDecoderRun text(L"--stats --level ERROR " + set);
    // The filters decide what is counted, but the undecodable line still sets the exit code.
    EXPECT_EQ(1u, text.wait());
    const std::string out = text.output();
    EXPECT_NE(std::string::npos, out.find("records:                    1\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("  ERROR            1\r\n")) << out;
}

TEST(DecoderTool, FollowShowsOnlyWhatTheFiltersAdmit) {
    CWideFolder folder(L"follow");
    const std::wstring live = folder.file(L"app.log");
    ASSERT_TRUE(writeBytes(live, lines({record("09:00:00.000", "1/2", "ERROR", "App.A", "old")})));
    // The run is declared after the folder, so it is stopped before the folder and the files it
    // has open are removed.
    CDecoderRun run(L"-f -i 20 --level ERROR -o " + quoted(folder.file(L"out.txt")) + L" " + quoted(live));
    const std::string last = record("09:00:02.000", "1/2", "ERROR", "App.A", "last");
    // Seeing the old line proves that the tool has started and read the file; only then is
    // something appended.
    ASSERT_TRUE(waitForLine(folder.file(L"out.txt"), record("09:00:00.000", "1/2", "ERROR", "App.A", "old")));
    ASSERT_TRUE(writeBytes(live, lines({record("09:00:01.000", "1/2", "INFO ", "App.A", "info"), last}), true));
    // The INFO line stands before this one in the log, so once this one is in the output, the
    // other would be there too.
    ASSERT_TRUE(waitForLine(folder.file(L"out.txt"), last));
    EXPECT_EQ(2u, outputLines(readBytes(folder.file(L"out.txt"))).size());
}

TEST(DecoderTool, HelpInTheUsualForm) {
    CDecoderRun run(L"--help");
    EXPECT_EQ(0u, run.wait());
    const std::string help = run.output();
    // The description must be the very first text; the options are looked for anywhere after it.
    EXPECT_EQ(0u, help.find("Decodes encoded log files")) << help;
    for (const char* option : {"-s,--set", "-f,--follow", "--level LEVEL", "--facility PATTERNS", "--json", "--stats"})
        EXPECT_NE(std::string::npos, help.find(option)) << option;
}

TEST(DecoderTool, EscapesControlCharactersUnlessRaw) {
    CWideFolder folder(L"escape");
    const std::wstring log = folder.file(L"app.log");
    // The text has a line feed and a terminal sequence inside, so printed as it is, one record
    // could look like two or clear the screen.
    const std::string forged = "a\nb\x1b[2Jc\x7f\td\r";
    ASSERT_TRUE(writeBytes(log, lines({forged, "plain"})));
    CDecoderRun escaped(quoted(log));
    EXPECT_EQ(0u, escaped.wait());
    EXPECT_EQ((std::vector<std::string>{"a\\nb\\x1b[2Jc\\x7f\\td\\r", "plain"}), outputLines(escaped.output()));
    CDecoderRun raw(L"--raw " + quoted(log));
    EXPECT_EQ(0u, raw.wait());
    // The output is compared as one text, because splitting it into lines would blur the record's
    // own carriage return and the line end added to it.
    EXPECT_EQ(forged + "\r\nplain\r\n", raw.output());
}

TEST(DecoderTool, DecodesAFileLargerThanFourGiBWhole) {
    CWideFolder folder(L"large");
    ULARGE_INTEGER free;
    ASSERT_TRUE(GetDiskFreeSpaceExW(folder.path().c_str(), &free, NULL, NULL));
    // Where the file system cannot make holes, the log really takes more than 4 GiB, so the test
    // is skipped rather than filling the disk.
    if (free.QuadPart < 8 * kGiB) GTEST_SKIP() << "less than 8 GiB free, in case the file system makes no holes";
    // A hole of zero bytes past 4 GiB, between encoded lines: it takes no space.
    const std::wstring log = folder.file(L"big.log");
    const std::string head = lines({"a"});
    // Three bytes past 4 GiB, so that an offset cut to 32 bits would point to byte 3 of the file.
    const uint64_t holeEnd = 4 * kGiB + 3;
    {
        // The file is opened without sharing, so the handle must be closed before the tool can
        // read it; the enclosing block sees to that.
        const CScopedHandle file(CreateFileW(log.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
        ASSERT_TRUE(file.valid());
        DWORD bytes = 0;
        // The result is not checked: without sparse support the test still works and only takes
        // the space.
        DeviceIoControl(file.get(), FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &bytes, NULL);
        // The first line end closes the line of zero bytes. "c" has none, to see that the last
        // line is also read past 4 GiB.
        const std::string tail = "\r\n" + lines({"b"}) + encodeLine("c", 200);
        LARGE_INTEGER position;
        position.QuadPart = static_cast<LONGLONG>(holeEnd);
        ASSERT_TRUE(WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &bytes, NULL));
        // Moving past the end and writing there leaves zero bytes in between.
        ASSERT_TRUE(SetFilePointerEx(file.get(), position, NULL, FILE_BEGIN));
        ASSERT_TRUE(WriteFile(file.get(), tail.data(), static_cast<DWORD>(tail.size()), &bytes, NULL));
    }
    CDecoderRun run(L"-o " + quoted(folder.file(L"out.txt")) + L" " + quoted(log));
    // Reading this much can take long on a slow disk, so the limit is ten minutes. The zero bytes
    // are an undecodable line, hence the 1.
    EXPECT_EQ(1u, run.wait(600000));
    EXPECT_EQ("", run.errors());
    // The bad line starts right behind the first record, so its length is the end of the hole less
    // that record: 4294967299 - 7 = 4294967292 bytes.
    const std::string zeros = showBytes(std::string(kShownBytes, '\0'), holeEnd - head.size());
    EXPECT_EQ((std::vector<std::string>{"a", shownName(log) + ":2: undecodable line: " + zeros, "b", "c"}),
              outputLines(readBytes(folder.file(L"out.txt"))));
}

// ---------------------------------------------------------------- records and filters

TEST(LogRecord, ReadsTheFieldsOfEveryLayout) {
    // In the last row the level name is unknown, so the whole text becomes the message and not
    // even its time and ids are taken. Brackets at the end are a location only if they have the
    // form of one: "[in brackets]" stays in the message.
    const struct {
        const char* text;
        const char* time;  // "" when none
        int pid;           // -1 when none
        int level;         // -1 when not a record
        const char* fullName;
        const char* message;
        const char* location;  // "file(line):function", "file(line)" or ""
    } cases[] = {
        {"2024/01/31 09:05:02.031 1234/5678 INFO  App.Module: text", "2024/01/31 09:05:02.031", 1234, 7,
         "App.Module", "text", ""},
        // The fixed layout pads the ids further; the time offset is shown, not applied.
        {"2024/01/31 09:05:02.031(+9) 12/34         ERROR App.Net: a: b", "2024/01/31 09:05:02.031", 12, 4,
         "App.Net", "a: b", ""},
        // Console and debugger lines have no date.
        {"09:05:02.031 12/34     WARN  App.X: w", "09:05:02.031", 12, 5, "App.X", "w", ""},
        {"2024/01/31 09:05:02.031 1/2       INFO : no name", "2024/01/31 09:05:02.031", 1, 7, "", "no name", ""},
        {"2024/01/31 09:05:02.031 1/2       DEBUG A.B: m [x] end[Probe(12):NS::C::operator[]]",
         "2024/01/31 09:05:02.031", 1, 8, "A.B", "m [x] end", "Probe(12):NS::C::operator[]"},
        {"2024/01/31 09:05:02.031 1/2       DUMP  A.B: m[Probe(-3)]", "2024/01/31 09:05:02.031", 1, 13, "A.B", "m",
         "Probe(-3)"},
        {"2024/01/31 09:05:02.031 1/2       INFO  A.B: ends [in brackets]", "2024/01/31 09:05:02.031", 1, 7, "A.B",
         "ends [in brackets]", ""},
        {"log have been rotated.", "", -1, -1, "", "log have been rotated.", ""},
        {"2024/01/31 09:05:02.031 1/2 LOUD  A.B: m", "", -1, -1, "", "2024/01/31 09:05:02.031 1/2 LOUD  A.B: m", ""},
    };
    for (const auto& c : cases) {
        CLogRecord record;
        const std::string text = c.text;
        parseRecord(text.data(), text.size(), record);
        EXPECT_EQ(c.level >= 0, record.hasLevel) << c.text;
        // Level and process id are compared only when the record says it has them; otherwise the
        // -1 of the table is no value to look for.
        if (record.hasLevel) EXPECT_EQ(c.level, record.level) << c.text;
        EXPECT_EQ(c.time, record.time.str()) << c.text;
        EXPECT_EQ(c.pid >= 0, record.hasIds) << c.text;
        if (record.hasIds) EXPECT_EQ(static_cast<uint32_t>(c.pid), record.pid) << c.text;
        EXPECT_EQ(c.fullName, record.fullName.str()) << c.text;
        EXPECT_EQ(c.message, record.message.str()) << c.text;
        std::string location;
        // The parts are put together again in the form of the table: "Probe(12)" from file and
        // line, then ":" and the function, which may itself contain brackets and colons.
        if (record.hasLocation) location = record.file.str() + "(" + std::to_string(record.line) + ")";
        if (record.hasFunction) location += ":" + record.function.str();
        EXPECT_EQ(c.location, location) << c.text;
    }
}

TEST(RecordFilter, EveryFilterGivenMustAdmitTheLine) {
    // The two records differ in time, ids, level and logger, so that each filter can tell them
    // apart. The second writes the process name in lower case to check that case does not matter
    // there.
    const std::string info = "2024/01/31 09:05:02.031 1234/5678 INFO  App.Net.Http: request sent";
    const std::string error = "2024/01/31 23:59:59.999 99/7      ERROR app.Store: disk full";
    const std::string plain = "log have been rotated.";
    const struct {
        // A list of pairs and not a map, because options such as grep may be given more than once.
        std::vector<std::pair<std::string, std::string>> options;
        // The verdict for each of the three sample lines. A plain line has no fields, so it passes
        // only when no filter asks for one.
        bool info, error, plain;
    } cases[] = {
        {{}, true, true, true},
        {{{"level", "warn"}}, false, true, false},
        {{{"level", "7"}}, true, true, false},
        // The framework's patterns: "*" one segment, "**" any, the process name without case, the last match decides.
        {{{"facility", "App.*"}}, true, true, false},
        {{{"facility", "App.**;-App.Net.**"}}, false, true, false},
        {{{"facility", "*.Store"}}, false, true, false},
        {{{"facility", "**.Http"}}, true, false, false},
        {{{"facility", "App.**#ERROR"}}, false, true, false},
        {{{"facility", "App.Net.**#info;App.Store#WARN"}}, true, true, false},
        {{{"facility", "App.Net.**#info;App.Store#FATAL"}}, true, false, false},
        // Exclusions alone admit every other name.
        {{{"facility", "-App.Store"}}, true, false, false},
        {{{"pid", "99"}}, false, true, false},
        {{{"tid", "5678"}}, true, false, false},
        {{{"grep", "rotated"}}, false, false, true},
        {{{"grep", "disk"}, {"grep", "full"}}, false, true, false},
        // A bound admits the whole of what it names.
        {{{"since", "2024-01-31T09:05:02.031"}}, true, true, false},
        {{{"since", "2024/01/31 09:05:03"}}, false, true, false},
        {{{"until", "2024/01/31 09:05"}}, true, false, false},
        {{{"until", "2024/01/31"}}, true, true, false},
        {{{"level", "ERROR"}, {"facility", "App.**"}, {"since", "2024/01/31 10"}, {"grep", "disk"}}, false, true, false},
    };
    for (const auto& c : cases) {
        CRecordFilter filter;
        std::string problem, shown;
        for (const auto& option : c.options) {
            shown += " --" + option.first + " " + option.second;
            // Stays true for the options that cannot be refused; the others put the reason into
            // `problem`, which the assertion shows.
            bool ok = true;
            if (option.first == "level") ok = filter.setLevel(option.second, problem);
            if (option.first == "facility") ok = filter.addFacilities(option.second, problem);
            if (option.first == "pid") filter.addPid(static_cast<uint32_t>(std::stoul(option.second)));
            if (option.first == "tid") filter.addTid(static_cast<uint32_t>(std::stoul(option.second)));
            if (option.first == "grep") filter.addGrep(option.second);
            if (option.first == "since") ok = filter.setSince(option.second, problem);
            if (option.first == "until") ok = filter.setUntil(option.second, problem);
            ASSERT_TRUE(ok) << shown << ": " << problem;
        }
        // The filter gets both the text and the parsed record: grep works on any line, while the
        // other filters need its fields. That is why grep can admit the plain line.
        const auto admits = [&](const std::string& text) {
            CLogRecord record;
            parseRecord(text.data(), text.size(), record);
            return filter.admits(text.data(), text.size(), record);
        };
        EXPECT_EQ(c.info, admits(info)) << shown;
        EXPECT_EQ(c.error, admits(error)) << shown;
        EXPECT_EQ(c.plain, admits(plain)) << shown;
    }
    // The rest of the test is about values that must be refused.
    std::string problem;
    CRecordFilter filter;
    EXPECT_FALSE(filter.setLevel("LOUD", problem));
    // Month, hour and second need two digits each; the last value is no date at all.
    for (const char* time : {"2024/1/31", "2024/01/31 9:05", "2024/01/31 09:05:0", "yesterday"})
        EXPECT_FALSE(filter.setSince(time, problem)) << time;
    // An empty pattern between two semicolons and a lone "-" name nothing.
    EXPECT_FALSE(filter.addFacilities("App.**;;-", problem));
    // An unknown level is refused here, whereas the configuration file takes it as DEBUG with a
    // diagnostic.
    EXPECT_FALSE(filter.addFacilities("App.**#LOUD", problem));
}

// ---------------------------------------------------------------- names

// The runs under code pages 1252 and 932 (see tests/decoder.cmake) say which
// they expect, so a run under the wrong one fails instead of passing unseen.
TEST(DecoderCodePage, IsTheOneTheRunExpects) {
    // An ordinary run does not set the variable, and the test is then skipped, as any code page is
    // allowed.
    const char* expected = std::getenv("ORVELLO_EXPECT_ACP");
    if (!expected) GTEST_SKIP() << "ORVELLO_EXPECT_ACP not set";
    EXPECT_EQ(std::strtoul(expected, NULL, 10), GetACP());
}

namespace {

// The files of a rotation set with a line each: NAME.001, .000, .20240131,
// .20240131.000 and NAME; the labels in time order.
std::vector<std::string> writeSet(const std::wstring& live, const std::wstring& prefix = std::wstring()) {
    // The order is from oldest to newest: the higher number is the older copy, the dated copies
    // follow, and the live file, without a suffix, is last. The returned labels are thus the
    // expected output of a set.
    const std::vector<std::pair<std::wstring, std::string>> files = {
        {L".001", "b1"}, {L".000", "b0"}, {L".20240131", "d31"}, {L".20240131.000", "d31.000"}, {L"", "live"}};
    std::vector<std::string> labels;
    for (const auto& file : files) {
        // `prefix` is for paths past 260 characters, which these calls reach only with the
        // extended-length form. The message leaves it out.
        EXPECT_TRUE(writeBytes(prefix + live + file.first, lines({file.second}))) << shownName(live + file.first);
        labels.push_back(file.second);
    }
    return labels;
}

// The parameter is the log's file name, so the whole test runs once for each name.
class DecoderNames : public ::testing::TestWithParam<const wchar_t*> {};

}  // namespace

// Names that no single ANSI code page holds: only UTF-16 names reach them.
INSTANTIATE_TEST_SUITE_P(Names, DecoderNames, ::testing::Values(L"caf\u00e9.log", L"\u30ed\u30b0 \u00e9.log"));

TEST_P(DecoderNames, SetPlainAndFollowTakeAnyName) {
    // The folder's name mixes scripts as well, so the path cannot be passed through one code page
    // even when the file's name could.
    CWideFolder folder(L"\u00e9t\u00e9 \u65e5\u672c");
    const std::wstring name = GetParam();
    const std::wstring live = folder.file(name);
    const std::vector<std::string> labels = writeSet(live);

    const std::wstring out = folder.file(L"sortie \u00e9 \u51fa\u529b.txt");
    CDecoderRun set(L"--set -H -o " + quoted(out) + L" " + quoted(live));
    EXPECT_EQ(0u, set.wait());
    EXPECT_EQ("", set.errors());
    // The suffixes are paired with the labels by index, so they must stay in the order that
    // writeSet uses.
    const std::vector<std::wstring> suffixes = {L".001", L".000", L".20240131", L".20240131.000", L""};
    std::vector<std::string> expected;
    // Every file has a single line, so each number is 1 and the name in front shows which file it
    // came from.
    for (size_t i = 0; i < suffixes.size(); ++i) expected.push_back(shownName(live + suffixes[i]) + ":1: " + labels[i]);
    EXPECT_EQ(expected, outputLines(readBytes(out)));

    // A relative name, in a current folder of such a name.
    CDecoderRun relative(L"--set " + quoted(name), folder.path());
    // The current folder was passed to the process, so the bare name has to be resolved there,
    // along with the search for its rotated copies.
    EXPECT_EQ(0u, relative.wait());
    EXPECT_EQ(labels, outputLines(relative.output()));

    CDecoderRun missing(quoted(folder.file(L"no " + name)));
    EXPECT_EQ(2u, missing.wait());
    // The name must come back unharmed in the message; the system's text after it is not compared.
    EXPECT_EQ(0u, missing.errors().find("murlogdecode: cannot open " + shownName(folder.file(L"no " + name)) + ": "))
        << missing.errors();

    // Following across a rotation: the line written just before it is read
    // from the copy.
    const std::wstring followed = folder.file(L"follow \u00e9 \u51fa\u529b.txt");
    CDecoderRun follow(L"-f -i 50 -o " + quoted(followed) + L" " + quoted(live));
    ASSERT_TRUE(follow.started());
    // The rotation may begin only after the follower has read the file, otherwise it would have no
    // place to go on from.
    ASSERT_TRUE(waitForLine(followed, "live"));
    ASSERT_TRUE(writeBytes(live, lines({"before"}), true));
    // Here .000 exists from writeSet, so the move must succeed, unlike in the fixture's rotate.
    ASSERT_TRUE(MoveFileExW((live + L".000").c_str(), (live + L".001").c_str(), MOVEFILE_REPLACE_EXISTING));
    ASSERT_TRUE(CopyFileW(live.c_str(), (live + L".000").c_str(), TRUE));
    ASSERT_TRUE(truncate(live));
    ASSERT_TRUE(writeBytes(live, lines({"after"}), true));
    ASSERT_TRUE(waitForLine(followed, "after"));
    // The earlier copies of the set are not printed: following starts with the live file and takes
    // from a copy only what it had not yet read.
    EXPECT_EQ((std::vector<std::string>{"live", "before", "after"}), outputLines(readBytes(followed)));
}

TEST(DecoderLongPaths, SetAndOutputNearAndPast260Characters) {
    CWideFolder folder(L"long");
    // Live names of 255 characters (its dated copies pass 260) and of 270.
    for (size_t length : {size_t(255), size_t(270)}) {
        // The path is kept without the prefix so that its length is the one the tool sees.
        std::wstring path = folder.path();
        // Each step adds 101 characters. It is taken only while more than 120 remain, so at least
        // 20 are left for the file's name, and no single name passes the limit of 255.
        while (length - path.size() > 120) {
            // The letter depends on the length, "v" for 255 and "k" for 270, so the second pass
            // does not meet the folders of the first, where creating them would fail.
            path += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + length % 26));
            ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + path).c_str(), NULL)) << path.size();
        }
        // The 5 stand for the backslash and ".log", so the path comes out at exactly `length`.
        const std::wstring live = path + L"\\" + std::wstring(length - path.size() - 5, L'n') + L".log";
        ASSERT_EQ(length, live.size());
        // At 255 characters the longest suffix, ".20240131.000", brings the path to 268, so the
        // prefix is needed for both lengths.
        const std::vector<std::string> labels = writeSet(live, L"\\\\?\\");
        const std::wstring out = path + L"\\decoded output of the whole set.txt";
        // The tool is given the names without the prefix and has to cope with their length itself.
        CDecoderRun run(L"--set -o " + quoted(out) + L" " + quoted(live));
        EXPECT_EQ(0u, run.wait()) << length;
        EXPECT_EQ("", run.errors()) << length;
        // The output lies in the same deep folder, so the test needs the prefix to read it back.
        EXPECT_EQ(labels, outputLines(readBytes(L"\\\\?\\" + out))) << length;
    }
}
