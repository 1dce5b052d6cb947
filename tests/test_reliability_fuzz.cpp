// Hostile inputs with fixed seeds for the in-process parsers: format texts
// with mixed arguments, encoded log lines, mailslot record messages and
// definitions files. No crash, no hang, and output of the expected shape.
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogLineCodec.h"
#include "murlog/MurLog.h"
#include "murlog/MurLogDefs.h"
#include "murlog/ScopedHandle.h"
#include "tests/support/TestSupport.h"
#include "tools/murloglisten/MailslotRecord.h"

using NMurLogger::CLogFormat;

namespace {

// Each test seeds one generator with a constant and passes it by reference through the helpers, so
// a failing case number comes up again on the next run. The cases depend on the exact sequence of
// draws: adding, removing or reordering a single draw changes the later cases of that test.
typedef std::mt19937 CRandom;

// Both ends are included, and low must not exceed high. Callers that pass size() - 1 as the upper
// end therefore have to rule out an empty container first.
int pick(CRandom& random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }
bool chance(CRandom& random, int percent) { return pick(random, 0, 99) < percent; }

// Values are drawn as int and then narrowed, because the standard distribution is not defined for
// char types. The default range includes zero bytes; callers whose text travels as a C string pass
// low = 1.
std::string randomBytes(CRandom& random, size_t length, int low = 0, int high = 255) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(pick(random, low, high));
    return bytes;
}

// ---------------------------------------------------------------- format texts

const char kConversions[] = "sduxfgepcXGE%oCiaAnSZ";
// Marks "no specifier left" in CFormatModel::m_position. It is a position value of its own and is
// compared only with m_position, not with results of find.
const size_t kNone = 0xFFFFFFFFu;

// One argument of a format case, and what the format object must make of it.
struct CArgument {
    // The kind decides which field is read: number serves INT, UINT, CHAR, UCHAR and LONG, while
    // text serves both STRING and TEXT. Those two differ in how they are passed on, as std::string
    // and as const char*.
    enum EKind { BOOL, STRING, WIDE, POINTER, INT, UINT, CHAR, UCHAR, LONG, DOUBLE, TEXT } kind;
    bool boolValue;
    std::string text;
    std::wstring wide;
    const void* pointer;
    long long number;
    double real;
};

// Runs the real conversion into a buffer far larger than needed and only then cuts to `longest`,
// so the cut is exact. With "%20d", the value 7 and a limit of 15, the 20 characters become 15
// spaces and the digit is lost.
std::string snprintfText(const std::string& spec, const CArgument& a, size_t longest) {
    std::vector<char> buffer(8192, '\0');
    // _snprintf writes no terminator when the output fills the limit. The buffer starts zeroed and
    // its last byte is kept out of reach, so the text read back below ends inside the buffer.
    const size_t limit = buffer.size() - 1;
    switch (a.kind) {
    case CArgument::INT: _snprintf(&buffer[0], limit, spec.c_str(), static_cast<int>(a.number)); break;
    case CArgument::UINT: _snprintf(&buffer[0], limit, spec.c_str(), static_cast<unsigned>(a.number)); break;
    // The value is stored as 0 to 255, so it goes through signed char to get the sign a char
    // argument has: 200 is printed by "%d" as -56. The UCHAR case keeps it at 200.
    case CArgument::CHAR: _snprintf(&buffer[0], limit, spec.c_str(), static_cast<int>(static_cast<signed char>(a.number))); break;
    case CArgument::UCHAR: _snprintf(&buffer[0], limit, spec.c_str(), static_cast<int>(static_cast<unsigned char>(a.number))); break;
    case CArgument::LONG: _snprintf(&buffer[0], limit, spec.c_str(), static_cast<long>(a.number)); break;
    case CArgument::DOUBLE: _snprintf(&buffer[0], limit, spec.c_str(), a.real); break;
    case CArgument::TEXT: _snprintf(&buffer[0], limit, spec.c_str(), a.text.c_str()); break;
    default: break;
    }
    // Reading back as a C string ends at the first zero, so "%c" with the value 0 yields an empty
    // piece.
    std::string text(&buffer[0]);
    if (text.size() > longest) text.resize(longest);
    return text;
}

// What replaces `spec` for the argument: the conversion rules of the format
// object, with the run-time library itself as the reference for each piece.
std::string expectedReplacement(const std::string& spec, bool positional, const CArgument& a, bool mismatch) {
    // The marker quotes the whole specifier, flags and width included, so "%-3s" becomes "!!%-3s
    // with int!!". It is tested first because running such a specifier here would fault in the
    // test itself.
    if (mismatch) return "!!" + spec + " with int!!";
    switch (a.kind) {
    case CArgument::BOOL: return a.boolValue ? "true" : "false";
    // A string's text ends at its first zero character, as "%s" would end it.
    case CArgument::STRING: return std::string(a.text.c_str());
    case CArgument::WIDE: {
        const std::wstring wide(a.wide.c_str());
        return std::string(wide.begin(), wide.end());  // ASCII only
    }
    // The specifier plays no part for a pointer: flags, width and conversion are dropped and the
    // address is printed in this one form.
    case CArgument::POINTER: {
        char text[64];
        _snprintf(text, sizeof text, "0x%p", a.pointer);
        return text;
    }
    // A positional specifier such as "%3%" has no printf conversion, so "%f" is used for it. Its
    // result can be long: 1e300 has 301 digits before the point, which fits the 512 bytes and is
    // then cut to 63 characters.
    case CArgument::DOUBLE: {
        if (!positional) return snprintfText(spec, a, 63);
        char text[512];
        _snprintf(text, sizeof text - 1, "%f", a.real);
        text[sizeof text - 1] = '\0';
        return std::string(text).substr(0, 63);
    }
    // Only the ordinary form is cut at 4095 characters; a positional one takes the text whole.
    // typedArgument makes some texts of 4000 to 6000 bytes to reach both sides of that limit.
    case CArgument::TEXT: return positional ? a.text : snprintfText(spec, a, 4095);
    case CArgument::CHAR:
        // A zero char in a positional place adds nothing, rather than a zero byte inside the text.
        if (positional) return a.number ? std::string(1, static_cast<char>(a.number)) : std::string();
        return snprintfText(spec, a, 15);
    case CArgument::UCHAR:
        // An unsigned char counts as a number in the positional form: 65 gives "65", where a char
        // of the same value gives "A".
        return positional ? std::to_string(static_cast<unsigned char>(a.number)) : snprintfText(spec, a, 7);
    case CArgument::UINT:
        return positional ? std::to_string(static_cast<unsigned>(a.number)) : snprintfText(spec, a, 15);
    case CArgument::INT:
        return positional ? std::to_string(static_cast<int>(a.number)) : snprintfText(spec, a, 15);
    case CArgument::LONG:
        return positional ? std::to_string(static_cast<long>(a.number)) : snprintfText(spec, a, 15);
    }
    return std::string();
}

// The reference walk over the text: "%%" handling, specifier search, and
// replacement without searching the inserted text.
class CFormatModel {
public:
    // Nothing is searched yet, and this shows in the result: without any argument the text stays
    // exactly as given, with "%%" still doubled.
    explicit CFormatModel(const std::string& format) : m_text(format), m_position(0) {}

    // The specifier the next argument fills, or empty when it is ignored.
    std::string nextSpecifier() {
        // Position 0 also means "not searched yet". When a specifier really stands at the start of
        // the text, the repeated search finds the same "%" and changes nothing, so the two
        // meanings do not clash.
        if (m_position == 0) search(0);
        if (m_position == kNone) return std::string();
        // The specifier runs to the first conversion character, whatever lies between, so "%I64x"
        // and "%qq%" are each one specifier. "%" is in the set too, which is how "%5%" is
        // recognised. A lone "%" or "%-12" at the end finds none, and the argument is ignored with
        // the position left as it is.
        const size_t conversion = m_text.find_first_of(kConversions, m_position + 1);
        if (conversion == std::string::npos) return std::string();
        return m_text.substr(m_position, conversion - m_position + 1);
    }
    // Needs the non-empty result of the preceding nextSpecifier(), since m_position must point at
    // that specifier. The position moves past the inserted text before the search goes on, so a
    // "%s" brought in by an argument stays plain text.
    void replace(const std::string& spec, const std::string& replacement) {
        m_text.replace(m_position, spec.size(), replacement);
        m_position += replacement.size();
        search(m_position);
    }
    const std::string& text() const { return m_text; }

private:
    // Stops at the next single "%" and halves the doubled ones it passes, but leaves those further
    // on for a later search. In "a%%b%d" the first "%" is erased, giving "a%b%d"; the search
    // resumes at index 2, behind the remaining "%", and stops at index 3.
    void search(size_t from) {
        size_t p = m_text.find('%', from);
        while (p != std::string::npos) {
            if (p + 1 == m_text.size() || m_text[p + 1] != '%') {
                m_position = p;
                return;
            }
            m_text.erase(p, 1);
            p = m_text.find('%', p + 1);
        }
        m_position = kNone;
    }

    std::string m_text;
    size_t m_position;
};

// Makes the four kinds whose replacement does not depend on the specifier, so specifierFor can
// pair them with any conversion at all.
CArgument ignoringArgument(CRandom& random) {
    CArgument a = {};
    switch (pick(random, 0, 3)) {
    case 0:
        a.kind = CArgument::BOOL;
        a.boolValue = chance(random, 50);
        break;
    case 1:
        a.kind = CArgument::STRING;
        // Zero bytes are wanted here: the expected replacement ends at the first one, which also
        // drops the suffix added below.
        a.text = randomBytes(random, static_cast<size_t>(pick(random, 0, 40)), 0, 255);
        if (chance(random, 30)) a.text += "%s%d%%";  // inserted text is never searched
        break;
    case 2: {
        a.kind = CArgument::WIDE;
        // Printable ASCII only, so that narrowing each wide character in expectedReplacement gives
        // the same text back.
        const std::string ascii = randomBytes(random, static_cast<size_t>(pick(random, 0, 30)), 32, 126);
        a.wide.assign(ascii.begin(), ascii.end());
        break;
    }
    default:
        a.kind = CArgument::POINTER;
        a.pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(random()) * 4099u);
        break;
    }
    return a;
}

// Makes a value for the kinds that are passed to a printf conversion. Other kinds come back with
// only the kind set; ignoringArgument is the source for those.
CArgument typedArgument(CRandom& random, CArgument::EKind kind) {
    CArgument a = {};
    a.kind = kind;
    switch (kind) {
    case CArgument::INT: case CArgument::LONG: a.number = static_cast<int>(random()); break;
    case CArgument::UINT: a.number = static_cast<unsigned>(random()); break;
    case CArgument::CHAR: case CArgument::UCHAR: a.number = pick(random, 0, 255); break;
    case CArgument::DOUBLE: {
        static const double specials[] = {0.0, -0.0, 1e300, -1e-300, 2.5, 2.25,
                                          std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN()};
        // Apart from the special values, a number between -2^31 and 2^31 - 1 is scaled by a power
        // of two from -40 to 40, which gives both tiny fractions and values with many digits.
        a.real = chance(random, 30) ? specials[pick(random, 0, 7)]
                                    : std::ldexp(static_cast<double>(random()) - 2147483648.0, pick(random, -40, 40));
        break;
    }
    case CArgument::TEXT:
        // Bytes start at 1 because this text is passed as a C string; a zero would shorten it
        // unseen.
        a.text = randomBytes(random, static_cast<size_t>(chance(random, 3) ? pick(random, 4000, 6000) : pick(random, 0, 40)),
                             1, 255);
        break;
    default: break;
    }
    return a;
}

CArgument anyArgument(CRandom& random) {
    static const CArgument::EKind kinds[] = {CArgument::INT, CArgument::UINT, CArgument::CHAR, CArgument::UCHAR,
                                             CArgument::LONG, CArgument::DOUBLE, CArgument::TEXT};
    // Suits only places where the specifier is not handed to printf with the argument: positional
    // specifiers and surplus arguments. Ordinary specifiers need specifierFor.
    return chance(random, 40) ? ignoringArgument(random) : typedArgument(random, kinds[pick(random, 0, 6)]);
}

// Widths and precisions are mostly small, but one in five may reach 60 or 80, enough to pass the
// limits of 15 and 63 characters that expectedReplacement applies.
std::string flagsWidthPrecision(CRandom& random) {
    static const char kFlags[] = "-+ #0";
    std::string text;
    for (int i = pick(random, 0, 2); i > 0; --i) text += kFlags[pick(random, 0, 4)];
    if (chance(random, 40)) text += std::to_string(pick(random, 0, chance(random, 20) ? 60 : 12));
    if (chance(random, 30)) text += "." + std::to_string(pick(random, 0, chance(random, 20) ? 80 : 8));
    return text;
}

// A specifier and the argument that fills it: one that suits it, or one of
// the kinds that ignore the specifier.
std::string specifierFor(CRandom& random, CArgument& a, bool& mismatch) {
    mismatch = false;
    const std::string head = "%" + flagsWidthPrecision(random);
    const int roll = pick(random, 0, 99);
    if (roll < 25) {
        a = ignoringArgument(random);
        // Conversions such as "n" or "S" can stand here because this argument is never passed to
        // _snprintf under them. "qq%" makes the specifier positional.
        static const char* const kAnything[] = {"d", "s", "p", "n", "S", "Z", "ls", "I64x", "qq%", "f"};
        return head + kAnything[pick(random, 0, 9)];
    }
    if (roll < 55) {
        static const CArgument::EKind kinds[] = {CArgument::INT, CArgument::UINT, CArgument::CHAR,
                                                 CArgument::UCHAR, CArgument::LONG};
        a = typedArgument(random, kinds[pick(random, 0, 4)]);
        static const char kIntegers[] = "duxXoci";
        const char conversion = kIntegers[pick(random, 0, 6)];
        // A long needs "l" to match its type. The "h" given to some others keeps the low 16 bits,
        // so 70000 under "%hu" prints 4464.
        const std::string length = a.kind == CArgument::LONG ? "l" : (chance(random, 20) ? "h" : "");
        return head + length + conversion;
    }
    if (roll < 75) {
        a = typedArgument(random, CArgument::DOUBLE);
        static const char kReals[] = "fgeGE";
        return head + (chance(random, 20) ? "l" : "") + kReals[pick(random, 0, 4)];
    }
    a = typedArgument(random, CArgument::TEXT);
    return head + "s";
}

std::string randomLiteral(CRandom& random) {
    std::string text = randomBytes(random, static_cast<size_t>(pick(random, 1, 24)), 1, 255);
    // A stray "%" in a literal would form a specifier without an argument of its own and shift the
    // arguments after it onto the wrong specifiers.
    for (char& c : text)
        if (c == '%') c = 'p';
    return text;
}

// A format case: the text (literals, doubled "%", positional and ordinary
// specifiers, a lone "%" or an unfinished specifier at the end) and its
// arguments, each specifier getting the argument made for it, in text order;
// then maybe surplus arguments, or fewer arguments than specifiers.
struct CFormatCase {
    std::string format;
    std::vector<CArgument> arguments;
    std::vector<bool> mismatches;
};

CFormatCase randomFormatCase(CRandom& random) {
    CFormatCase c;
    for (int piece = pick(random, 0, 9); piece > 0; --piece) {
        switch (pick(random, 0, 6)) {
        case 0: case 1: c.format += randomLiteral(random); break;
        case 2: c.format += "%%"; break;
        case 3:
            // The number between the signs is random and does not choose the argument: "%7%" takes
            // whichever argument is next in text order.
            c.format += "%" + std::to_string(pick(random, 0, 20)) + "%";
            c.arguments.push_back(anyArgument(random));
            c.mismatches.push_back(false);
            break;
        default: {
            CArgument a;
            bool mismatch;
            c.format += specifierFor(random, a, mismatch);
            c.arguments.push_back(a);
            c.mismatches.push_back(mismatch);
            break;
        }
        }
    }
    const int end = pick(random, 0, 19);
    if (end == 0) c.format += "%";
    if (end == 1) c.format += "%-12";
    // Cuts the list to between 0 and size - 1 entries, so at least one specifier stays unfilled.
    // The mismatch flags must be cut with it, as both lists are read by the same index.
    if (chance(random, 20) && !c.arguments.empty()) {
        c.arguments.resize(static_cast<size_t>(pick(random, 0, static_cast<int>(c.arguments.size()) - 1)));
        c.mismatches.resize(c.arguments.size());
    } else {
        for (int extra = chance(random, 20) ? pick(random, 1, 3) : 0; extra > 0; --extra) {
            c.arguments.push_back(anyArgument(random));
            c.mismatches.push_back(false);
        }
    }
    return c;
}

// The casts choose the operator% overload, which is what is under test: the same stored number
// passed as char, unsigned char or int has different replacement rules.
CLogFormat& applyArgument(CLogFormat& format, const CArgument& a) {
    switch (a.kind) {
    case CArgument::BOOL: return format % a.boolValue;
    case CArgument::STRING: return format % a.text;
    case CArgument::WIDE: return format % a.wide;
    case CArgument::POINTER: return format % a.pointer;
    case CArgument::INT: return format % static_cast<int>(a.number);
    case CArgument::UINT: return format % static_cast<unsigned>(a.number);
    case CArgument::CHAR: return format % static_cast<char>(a.number);
    case CArgument::UCHAR: return format % static_cast<unsigned char>(a.number);
    case CArgument::LONG: return format % static_cast<long>(a.number);
    case CArgument::DOUBLE: return format % a.real;
    case CArgument::TEXT: return format % a.text.c_str();
    }
    return format;
}

}  // namespace

TEST(ReliabilityFuzz, FormatTextsWithMixedArguments) {
    CRandom random(20240611);
    for (int n = 0; n < 20000; ++n) {
        const CFormatCase c = randomFormatCase(random);
        CFormatModel model(c.format);
        CLogFormat object(c.format);
        for (size_t k = 0; k < c.arguments.size(); ++k) {
            const std::string spec = model.nextSpecifier();
            // With no specifier left the model stays unchanged, but the object still receives the
            // argument below, so ignoring surplus arguments is tested too.
            if (!spec.empty())
                model.replace(spec, expectedReplacement(spec, spec[spec.size() - 1] == '%', c.arguments[k], false));
            applyArgument(object, c.arguments[k]);
        }
        ASSERT_EQ(model.text(), object.str()) << "case " << n << ", format [" << c.format << "]";
    }
}

// A conversion that faults leaves its marker and the rest of the text is
// built as usual; the process goes on after each fault.
TEST(ReliabilityFuzz, FaultingConversionInsideMixedArguments) {
    CRandom random(99);
    for (int n = 0; n < 300; ++n) {
        CFormatCase c = randomFormatCase(random);
        CArgument small = typedArgument(random, CArgument::INT);
        // Used as a string pointer by "%-3s", an address from 1 to 4095 lies in the lowest memory,
        // which Windows does not map, so reading it faults. Zero is left out because the run-time
        // library prints a null string as "(null)" instead of faulting.
        small.number = pick(random, 1, 4095);
        // The text, the argument and the flag all go in at the front, so the pairs that follow
        // still line up. Being first, the faulting conversion is also present when the rest of the
        // arguments were cut.
        c.format = "[%-3s]" + c.format;
        c.arguments.insert(c.arguments.begin(), small);
        c.mismatches.insert(c.mismatches.begin(), true);
        CFormatModel model(c.format);
        CLogFormat object(c.format);
        for (size_t k = 0; k < c.arguments.size(); ++k) {
            const std::string spec = model.nextSpecifier();
            if (!spec.empty())
                model.replace(spec, expectedReplacement(spec, spec[spec.size() - 1] == '%', c.arguments[k], c.mismatches[k]));
            applyArgument(object, c.arguments[k]);
        }
        ASSERT_EQ(0u, object.str().find("[!!%-3s with int!!]"));
        ASSERT_EQ(model.text(), object.str()) << "case " << n << ", format [" << c.format << "]";
    }
}

// ---------------------------------------------------------------- encoded lines

namespace {

bool isBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Applies one to four edits: overwrite, insert, erase, truncate, repeat up to eight bytes, or flip
// one bit. An empty alphabet means any byte value. The input may be empty or become so, hence the
// checks; inserting at position 0 stays valid then.
void mutate(CRandom& random, std::string& bytes, const std::string& alphabet) {
    for (int m = pick(random, 1, 4); m > 0; --m) {
        const size_t at = bytes.empty() ? 0 : static_cast<size_t>(pick(random, 0, static_cast<int>(bytes.size()) - 1));
        const char any = alphabet.empty() ? static_cast<char>(pick(random, 0, 255))
                                          : alphabet[static_cast<size_t>(pick(random, 0, static_cast<int>(alphabet.size()) - 1))];
        switch (pick(random, 0, 5)) {
        case 0: if (!bytes.empty()) bytes[at] = any; break;
        case 1: bytes.insert(at, 1, any); break;
        case 2: if (!bytes.empty()) bytes.erase(at, 1); break;
        case 3: bytes.resize(at); break;
        case 4: bytes.insert(at, bytes.substr(at, static_cast<size_t>(pick(random, 0, 8)))); break;
        default: if (!bytes.empty()) bytes[at] = static_cast<char>(bytes[at] ^ (1 << pick(random, 0, 7))); break;
        }
    }
}

}  // namespace

TEST(ReliabilityFuzz, EncodedLinesForTheDecoder) {
    CRandom random(7177);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=!\r\n";
    size_t accepted = 0;
    for (int n = 0; n < 20000; ++n) {
        const std::string text = randomBytes(random, static_cast<size_t>(chance(random, 2) ? pick(random, 0, 70000) : pick(random, 0, 300)));
        // The second argument is drawn over the full byte range, and the round trip below must
        // hold for each value drawn.
        const std::string line = NMurLogDecode::encodeLine(text, static_cast<uint8_t>(pick(random, 0, 255)));
        std::string decoded;
        // The added "\r" stands for a line taken from a file with CRLF ends; it must not alter the
        // decoded text.
        ASSERT_TRUE(NMurLogDecode::decodeLine(line + "\r", decoded)) << "case " << n;
        ASSERT_EQ(text, decoded) << "case " << n;

        std::string hostile = line;
        mutate(random, hostile, chance(random, 50) ? alphabet : std::string());
        // Refusing a changed line is a valid outcome. An accepted one need not give the original
        // text, so only its shape is checked.
        if (!NMurLogDecode::decodeLine(hostile, decoded)) continue;
        ++accepted;
        // What decodes is "!" and whole Base64 quads; the text is one byte
        // shorter than what they carry (the start byte).
        std::string payload = hostile.substr(1);
        if (!payload.empty() && payload[payload.size() - 1] == '\r') payload.erase(payload.size() - 1);
        ASSERT_EQ('!', hostile[0]) << "case " << n;
        ASSERT_EQ(0u, payload.size() % 4) << "case " << n;
        size_t padding = 0;
        for (size_t i = 0; i < payload.size(); ++i) {
            if (payload[i] == '=') {
                // Padding may stand only in the last two places of the payload.
                ASSERT_GE(i + 2, payload.size()) << "padding inside the text, case " << n;
                ++padding;
            } else {
                ASSERT_TRUE(isBase64Character(payload[i])) << "case " << n;
            }
        }
        // For example, 8 characters with one "=" carry 5 bytes, of which 4 are text.
        ASSERT_EQ(payload.size() / 4 * 3 - padding - 1, decoded.size()) << "case " << n;
    }
    // Without enough accepted lines the shape checks above would pass without testing anything.
    EXPECT_GT(accepted, 100u);
}

// ---------------------------------------------------------------- mailslot messages

namespace {

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void putUint32(std::string& message, uint32_t value) {
    for (int i = 0; i < 4; ++i) message += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The length goes before the bytes and no terminator follows, so texts with zero bytes keep their
// full size.
void putText(std::string& message, const std::string& text) {
    putUint32(message, static_cast<uint32_t>(text.size()));
    message += text;
}

NMurLogListen::CMailslotRecord randomRecord(CRandom& random) {
    NMurLogListen::CMailslotRecord r;
    r.fileTime = (static_cast<uint64_t>(random()) << 32) | random();
    if (chance(random, 70)) r.fileTime %= 0x01e0000000000000ull;  // mostly times that convert
    std::string* texts[] = {&r.computer, &r.process, &r.facility, &r.function, &r.file, &r.message};
    // Even six texts of 3000 bytes stay far below the 65536 bytes that CGuardedBuffer can hold.
    for (std::string* text : texts) *text = randomBytes(random, static_cast<size_t>(pick(random, 0, chance(random, 5) ? 3000 : 30)));
    r.line = static_cast<int32_t>(random());
    r.processId = random();
    r.threadId = random();
    static const int32_t levels[] = {0, 1, 4, 5, 7, 8, 13, -1, 99};
    r.level = chance(random, 80) ? levels[pick(random, 0, 6)] : static_cast<int32_t>(random());
    return r;
}

// The order of these calls is the message layout. It has thirteen four-byte values, six of them
// text lengths, so 52 bytes besides the texts; the time goes low half first.
std::string messageOf(const NMurLogListen::CMailslotRecord& r) {
    std::string m;
    putUint32(m, NMurLogListen::kRecordTag);
    putUint32(m, static_cast<uint32_t>(r.fileTime));
    putUint32(m, static_cast<uint32_t>(r.fileTime >> 32));
    putText(m, r.computer);
    putText(m, r.process);
    putText(m, r.facility);
    putText(m, r.function);
    putText(m, r.file);
    putUint32(m, static_cast<uint32_t>(r.line));
    putUint32(m, r.processId);
    putUint32(m, r.threadId);
    putUint32(m, static_cast<uint32_t>(r.level));
    putText(m, r.message);
    return m;
}

// A message placed right before a page that cannot be read, so a read past
// its end faults instead of passing unseen.
class CGuardedBuffer {
public:
    // The size is a multiple of 4096, so the extra block starts on a page boundary and can be
    // locked without touching the usable part.
    CGuardedBuffer() : m_size(1 << 16) {
        m_base = static_cast<char*>(VirtualAlloc(NULL, m_size + 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        // VirtualProtect fails without a place to store the old protection, even though the value
        // is not used afterwards.
        DWORD old;
        VirtualProtect(m_base + m_size, 4096, PAGE_NOACCESS, &old);
    }
    ~CGuardedBuffer() { VirtualFree(m_base, 0, MEM_RELEASE); }
    // The message must not exceed m_size, or the start would fall before the block. The pointer
    // stays owned by the buffer and its bytes are overwritten by the next call. An empty message
    // yields the start of the locked page, so even a one-byte read faults.
    const char* place(const std::string& bytes) {
        char* at = m_base + m_size - bytes.size();
        if (!bytes.empty()) memcpy(at, bytes.data(), bytes.size());
        return at;
    }

private:
    size_t m_size;
    char* m_base;
};

bool hasRawControls(const std::string& text) {
    // As plain signed char, bytes from 0x80 up would be negative and count as control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

}  // namespace

TEST(ReliabilityFuzz, MailslotMessagesForTheListener) {
    CRandom random(4242);
    CGuardedBuffer buffer;
    size_t wellFormed = 0, refused = 0;
    for (int n = 0; n < 6000; ++n) {
        const NMurLogListen::CMailslotRecord original = randomRecord(random);
        std::string message = messageOf(original);
        NMurLogListen::CMailslotRecord parsed;
        ASSERT_EQ(NMurLogListen::PARSE_OK, NMurLogListen::parseRecordMessage(buffer.place(message), message.size(), parsed));
        ASSERT_EQ(original.message, parsed.message);
        ASSERT_EQ(original.facility, parsed.facility);

        switch (pick(random, 0, 3)) {
        case 0: mutate(random, message, std::string()); break;
        case 1: {  // a length field set to something near or past the end
            // Any offset may be hit, not just that of a length. With 100 bytes and offset 40 the
            // near values run from 52 to 68, around the 56 with which a text there would end
            // exactly at the message end. Negative results wrap to huge lengths.
            const size_t at = static_cast<size_t>(pick(random, 0, static_cast<int>(message.size()) - 4));
            const uint32_t value = chance(random, 50) ? static_cast<uint32_t>(message.size() - at + pick(random, -8, 8))
                                                      : random();
            for (int i = 0; i < 4; ++i) message[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
            break;
        }
        case 2: message.resize(static_cast<size_t>(pick(random, 0, static_cast<int>(message.size())))); break;
        default: message += randomBytes(random, static_cast<size_t>(pick(random, 1, 9))); break;
        }
        // Keeps the precondition of place() after edits that lengthen the message.
        if (message.size() > (1u << 16)) message.resize(1u << 16);
        const NMurLogListen::EParseResult result =
            NMurLogListen::parseRecordMessage(buffer.place(message), message.size(), parsed);
        ASSERT_NE(nullptr, NMurLogListen::describeParseResult(result));
        if (result != NMurLogListen::PARSE_OK) {
            ++refused;
            continue;
        }
        ++wellFormed;
        // An accepted message must be used up completely: neither bytes left over nor a text
        // counted beyond the end.
        ASSERT_EQ(NMurLogListen::kRecordFixedPart + parsed.computer.size() + parsed.process.size() +
                      parsed.facility.size() + parsed.function.size() + parsed.file.size() + parsed.message.size(),
                  message.size())
            << "case " << n;
        const std::string line = NMurLogListen::formatRecordLine(parsed);
        ASSERT_FALSE(hasRawControls(line)) << "case " << n;
        const std::string json = NMurLogListen::formatRecordJson(parsed);
        ASSERT_FALSE(hasRawControls(json)) << "case " << n;
        ASSERT_TRUE(json.size() >= 2 && json[0] == '{' && json[json.size() - 1] == '}') << "case " << n;
        // Texts hold arbitrary bytes, so this demands that bytes outside ASCII do not reach the
        // JSON unchanged.
        for (unsigned char c : json) ASSERT_LT(c, 0x80) << "case " << n;
    }
    // Both outcomes must occur often enough, or one branch of the loop would go untested.
    EXPECT_GT(wellFormed, 100u);
    EXPECT_GT(refused, 1000u);
}

// ---------------------------------------------------------------- definitions files

namespace {

// A definitions file: known key lines in every dress the file allows, mixed
// with hostile lines (binary bytes, huge lines, lone quotes and comment marks)
// whose words never contain "_", so they cannot touch the known keys.
struct CDefsCase {
    std::string content;
    std::vector<std::pair<std::string, std::string>> known;  // key, value
};

std::string blanks(CRandom& random, int most) {
    std::string text;
    for (int i = pick(random, 0, most); i > 0; --i) text += chance(random, 50) ? ' ' : '\t';
    return text;
}

// The number and the count of known keys make each key unique within a case, as in "Key_3_0", so
// no later line replaces an expected value.
CDefsCase randomDefs(CRandom& random, int number) {
    CDefsCase c;
    for (int line = pick(random, 0, 40); line > 0; --line) {
        if (chance(random, 40)) {
            const std::string key = "Key_" + std::to_string(number) + "_" + std::to_string(c.known.size());
            std::string value = randomBytes(random, static_cast<size_t>(pick(random, 0, 20)), 33, 126);
            // ";" would start a comment and cut the value short.
            for (char& ch : value)
                if (ch == ';' || ch == '_') ch = 'v';
            // Blanks inside a value must survive, so they go in after the first character at the
            // earliest. They may land at the very end, where the reader would trim them; the next
            // step then adds an "e", turning "ab" into "ab  \t e".
            if (!value.empty() && chance(random, 30)) value.insert(static_cast<size_t>(pick(random, 1, static_cast<int>(value.size()))), "  \t ");
            if (!value.empty() && (value[value.size() - 1] == ' ' || value[value.size() - 1] == '\t')) value += 'e';
            // A non-empty value gets at least one space in front of it, as it would otherwise
            // merge with the key. The optional comment follows the trailing blanks.
            c.content += blanks(random, 3) + key + (value.empty() ? blanks(random, 2) : blanks(random, 2) + " " + value) +
                         blanks(random, 3) + (chance(random, 30) ? ";" + randomBytes(random, 10, 32, 126) : "") +
                         (chance(random, 30) ? "\r\n" : "\n");
            c.known.push_back(std::make_pair(key, value));
        } else {
            std::string hostile = randomBytes(random, static_cast<size_t>(chance(random, 1) ? pick(random, 20000, 100000) : pick(random, 0, 60)));
            for (char& ch : hostile)
                if (ch == '_' || ch == '\n' || ch == '\x1a') ch = '"';  // 0x1a ends a text-mode file
            c.content += hostile + "\n";
        }
    }
    if (chance(random, 30)) {  // no line end after the last line
        // "\r\n" is removed as one unit, so the last line does not keep a lone "\r".
        if (c.content.size() >= 2 && c.content.compare(c.content.size() - 2, 2, "\r\n") == 0)
            c.content.erase(c.content.size() - 2);
        else if (!c.content.empty())
            c.content.erase(c.content.size() - 1);
    }
    return c;
}

}  // namespace

TEST(ReliabilityFuzz, DefinitionsFiles) {
    CRandom random(5150);
    NTestSupport::CTempDir dir;
    const std::string path = dir.file("MurLog.defs");
    for (int n = 0; n < 1500; ++n) {
        const CDefsCase c = randomDefs(random, n);
        NTestSupport::writeFile(path, c.content);
        NMurLogger::CMurLogDefs defs;
        defs.Read(path);
        // These rules hold for whatever was read, including entries made from the binary lines:
        // keys without blanks, and neither keys nor values with comment marks or line ends.
        for (const auto& entry : defs.Definitions()) {
            const std::string& key = entry.first;
            const std::string& value = entry.second;
            ASSERT_FALSE(key.empty()) << "case " << n;
            ASSERT_EQ(std::string::npos, key.find_first_of(" \t;\n")) << "case " << n;
            ASSERT_EQ(std::string::npos, value.find_first_of(";\n")) << "case " << n;
            if (!value.empty()) {
                ASSERT_NE(' ', value[0]);
                ASSERT_NE('\t', value[value.size() - 1]);
                ASSERT_NE(' ', value[value.size() - 1]);
            }
            // The results do not matter here; the calls feed arbitrary value text to the
            // conversions, which must return.
            defs.GetInteger(key, 17);
            defs.GetBoolean(key, true);
            defs.GetPathName(key, "default");
        }
        for (const auto& known : c.known) {
            // The known values must come back exactly, which also shows that the lines around them
            // did not disturb the reading.
            ASSERT_EQ(known.second, defs.GetValue(known.first)) << "case " << n << " key " << known.first;
        }
    }
}
