// The WMI utility: value conversion, trimming, the real connection under this
// machine's WMI service, and the connection failure without COM.
#include <windows.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murlog/ScopedHandle.h"
#include "sysutil/ProbeHooks.h"
#include "sysutil/WMIUtil.h"
#include "tests/support/ProbeTestSupport.h"

using NMurSysUtil::CWMIUtil;
using NTestSupport::CLogCapture;

namespace {

::testing::Environment* const s_com = ::testing::AddGlobalTestEnvironment(new NTestSupport::CComEnvironment);

// A VARIANT owned by the test.
struct CTestVariant {
    // VariantInit sets the type to VT_EMPTY, so the destructor has a valid value to clear even
    // when a test stores nothing.
    CTestVariant() { VariantInit(&value); }
    // VariantClear frees what the type tag says the value holds, a BSTR or a whole SAFEARRAY with
    // its elements. The build functions therefore hand over what they allocate and free nothing
    // themselves.
    ~CTestVariant() { VariantClear(&value); }
    VARIANT value;
};

// Builds a one-dimensional BSTR array with lower bound 0. An empty list gives a real array with
// zero elements, which is a different case from a NULL array pointer. The caller owns the result;
// in the table below it passes to the VARIANT.
SAFEARRAY* bstrArray(const std::vector<std::wstring>& items) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        BSTR text = SysAllocString(items[i].c_str());
        // SafeArrayPutElement stores its own copy of a BSTR, so the local string has to be freed
        // on each round or it would leak.
        SafeArrayPutElement(array, &i, text);
        SysFreeString(text);
    }
    return array;
}

// One row of the conversion table. The lambdas capture nothing, so they convert to the plain
// function pointer in build, which receives an initialized VARIANT and fills in its type tag and
// the matching union member.
struct CVariantCase {
    const char* name;
    void (*build)(VARIANT& value);
    const wchar_t* expected;
};

// The array rows fix two rules. An array whose element type has a name in the output prints it, as
// in "(Array of I4)", while I2 falls back to its type number, 2. The named string and variant
// types also fall back to their numbers, 8 and 12, when the array pointer is NULL.
const CVariantCase kVariantCases[] = {
    {"null", [](VARIANT& v) { v.vt = VT_NULL; }, L"(null)"},
    {"empty", [](VARIANT& v) { v.vt = VT_EMPTY; }, L""},
    {"string unchanged", [](VARIANT& v) { v.vt = VT_BSTR; v.bstrVal = SysAllocString(L" Xen \n"); }, L" Xen \n"},
    {"integer converted", [](VARIANT& v) { v.vt = VT_I4; v.lVal = -42; }, L"-42"},
    {"unsigned byte converted", [](VARIANT& v) { v.vt = VT_UI1; v.bVal = 200; }, L"200"},
    {"I4 array", [](VARIANT& v) { v.vt = VT_ARRAY | VT_I4; v.parray = SafeArrayCreateVector(VT_I4, 0, 2); },
     L"(Array of I4)"},
    {"I2 array", [](VARIANT& v) { v.vt = VT_ARRAY | VT_I2; v.parray = SafeArrayCreateVector(VT_I2, 0, 2); },
     L"(Array of 2)"},
    {"string array gives its first element",
     [](VARIANT& v) { v.vt = VT_ARRAY | VT_BSTR; v.parray = bstrArray({L"first", L"second"}); }, L"first"},
    {"empty string array", [](VARIANT& v) { v.vt = VT_ARRAY | VT_BSTR; v.parray = bstrArray({}); },
     L"(Array of BSTR)"},
    {"string array with an empty first element",
     [](VARIANT& v) { v.vt = VT_ARRAY | VT_BSTR; v.parray = bstrArray({L"", L"second"}); }, L"(Array of BSTR)"},
    {"two-dimensional string array",
     [](VARIANT& v) {
         // Each bound is an element count followed by a lower bound, so this is a 2 by 2 array
         // starting at 0 in both dimensions. It holds strings, yet the expected text is the type
         // name, because a first element is taken from one-dimensional arrays only.
         SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
         v.vt = VT_ARRAY | VT_BSTR;
         v.parray = SafeArrayCreate(VT_BSTR, 2, bounds);
     },
     L"(Array of BSTR)"},
    {"string array flag without an array", [](VARIANT& v) { v.vt = VT_ARRAY | VT_BSTR; v.parray = NULL; },
     L"(Array of 8)"},
    {"variant array converts its first element",
     [](VARIANT& v) {
         v.vt = VT_ARRAY | VT_VARIANT;
         // A conversion that assumed index 0 would miss the first element here, since the valid
         // indexes are 1 and 2.
         v.parray = SafeArrayCreateVector(VT_VARIANT, 1, 2);  // lower bound 1
         VARIANT item;
         item.vt = VT_I4;
         item.lVal = 7;
         // With lower bound 1 this is the first element. The second stays VT_EMPTY, so the
         // expected "7" can only come from index 1.
         LONG index = 1;
         SafeArrayPutElement(v.parray, &index, &item);
     },
     L"7"},
    {"variant array with an empty first element",
     [](VARIANT& v) { v.vt = VT_ARRAY | VT_VARIANT; v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 1); }, L""},
    {"empty variant array",
     [](VARIANT& v) { v.vt = VT_ARRAY | VT_VARIANT; v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 0); },
     L"(Array of VARIANT)"},
    {"variant array flag without an array", [](VARIANT& v) { v.vt = VT_ARRAY | VT_VARIANT; v.parray = NULL; },
     L"(Array of 12)"},
};

// Each row gets a fresh VARIANT, cleared at the end of its round. EXPECT lets the remaining rows
// run after a mismatch, and the row's name identifies the failing one.
TEST(VariantToStr, ConvertsEachKindOfValue) {
    for (const CVariantCase& c : kVariantCases) {
        CTestVariant variant;
        c.build(variant.value);
        EXPECT_EQ(std::wstring(c.expected), NMurSysUtil::NProbeTest::VariantToStr(variant.value)) << c.name;
    }
}

// VT_UNKNOWN has the type number 13, and a NULL interface pointer offers nothing to convert to a
// string. The caller gets a fixed text, while the reason goes to the log at debug level.
TEST(VariantToStr, UnconvertibleValueIsNotPrintableWithTheSystemMessage) {
    CLogCapture capture({"WMIUtil"});
    CTestVariant variant;
    variant.value.vt = VT_UNKNOWN;
    variant.value.punkVal = NULL;
    EXPECT_EQ(L"(Not Printable)", NMurSysUtil::NProbeTest::VariantToStr(variant.value));

    const std::vector<NTestSupport::CRecord> records = capture.records();
    // ASSERT ends the test here when the count differs, because the lines below index records[0].
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(NMurLogger::LOG_DEBUG, records[0].level);
    EXPECT_EQ("`anonymous-namespace'::VariantToStr", records[0].function);
    const std::string& message = records[0].message;
    EXPECT_EQ(0u, message.find("Error: ")) << message;
    // With no system text between prefix and suffix the message would be exactly 14 characters
    // long, so a longer one proves that some text was inserted.
    EXPECT_GT(message.size(), std::string("Error:  VT=13\n").size()) << message;  // the system's text is in
    // The suffix " VT=13\n" is 7 characters long, counting the leading space and the line feed.
    EXPECT_EQ(" VT=13\n", message.substr(message.size() - 7)) << message;
}

TEST(VariantToStr, SystemMessageTexts) {
    // The number is the distance from 0x80040200: 0x80040201 gives 1.
    EXPECT_EQ("IDispatch error #1", NMurSysUtil::NProbeTest::systemMessage(static_cast<HRESULT>(0x80040201)));
    // This is the last code of the IDispatch range: 0x8004FFFF minus 0x80040200 is 0xFDFF, or
    // 65023.
    EXPECT_EQ("IDispatch error #65023", NMurSysUtil::NProbeTest::systemMessage(static_cast<HRESULT>(0x8004FFFF)));
    // A code outside that range and without a system text is printed in hexadecimal.
    EXPECT_EQ("Unknown error 0x8FFF1234", NMurSysUtil::NProbeTest::systemMessage(static_cast<HRESULT>(0x8FFF1234)));
    // The wording of a known error depends on the system's language, so only its shape is checked:
    // not empty, no line breaks, and no "error 0x", which would reveal the fallback text.
    const std::string known = NMurSysUtil::NProbeTest::systemMessage(E_OUTOFMEMORY);
    ASSERT_FALSE(known.empty());
    EXPECT_EQ(std::string::npos, known.find_first_of("\r\n")) << known;
    EXPECT_EQ(std::string::npos, known.find("error 0x")) << known;
}

// A WMI object with one property: only Get is served.
class CFakeObject : public IWbemClassObject {
public:
    CFakeObject(const wchar_t* property, const wchar_t* text) : m_property(property), m_text(text) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The tests keep this object on the stack, so its lifetime does not follow the reference
    // count. AddRef and Release return a constant, and Release must not delete the object.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // The name is compared exactly, including case. A different name returns the error and leaves
    // the caller's VARIANT untouched; the flags and the optional type and flavor outputs are
    // ignored.
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE*, LONG*) override {
        if (m_property != name) return WBEM_E_NOT_FOUND;
        value->vt = VT_BSTR;
        // Every successful call allocates a new BSTR that belongs to the caller's VARIANT, so the
        // caller has to clear it.
        value->bstrVal = SysAllocString(m_text.c_str());
        return S_OK;
    }
    // The remaining methods are pure virtual in the interface and must be defined before the class
    // can be instantiated. E_NOTIMPL makes an unexpected call show up as a failed result.
    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, LONG, VARIANT*, CIMTYPE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, LONG, VARIANT*, SAFEARRAY**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Next(LONG, BSTR*, VARIANT*, CIMTYPE*, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndEnumeration() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SpawnInstance(LONG, IWbemClassObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, LONG, IWbemClassObject**, IWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return E_NOTIMPL; }

private:
    std::wstring m_property;
    std::wstring m_text;
};

// Trimming stops at the first character that is not a space, tab or line feed. For " \rXen\r\n"
// the leading space and the final line feed go, but both carriage returns stay and shield what
// lies behind them.
TEST(WMIPropertyValue, TrimsSpaceTabAndLineFeedButNotCarriageReturn) {
    struct {
        const wchar_t* stored;
        const wchar_t* expected;
    } const cases[] = {
        {L" Microsoft Corporation\n", L"Microsoft Corporation"},
        {L"\t\n Virtual Machine \t", L"Virtual Machine"},
        {L" \t\n ", L""},
        {L" \rXen\r\n", L"\rXen\r"},
    };
    for (const auto& c : cases) {
        CFakeObject object(L"Manufacturer", c.stored);
        // The old content shows that the value is replaced, also in the case where trimming leaves
        // nothing.
        std::wstring value = L"old";
        EXPECT_EQ(S_OK, NMurSysUtil::NProbeTest::GetWMIPropertyValueByString(&object, L"Manufacturer", value));
        EXPECT_EQ(std::wstring(c.expected), value);
    }
}

// A failed read returns its error code and empties the value, so a stale text cannot pass for a
// result. The first call passes on the fake's own error, the second has no object to ask.
TEST(WMIPropertyValue, FailedReadsClearTheValue) {
    CFakeObject object(L"Manufacturer", L"Xen");
    std::wstring value = L"old";
    EXPECT_EQ(WBEM_E_NOT_FOUND, NMurSysUtil::NProbeTest::GetWMIPropertyValueByString(&object, L"Product", value));
    EXPECT_EQ(L"", value);
    // Set again because the first call has emptied it; otherwise the second check would pass
    // without proving anything.
    value = L"old";
    EXPECT_EQ(E_POINTER, NMurSysUtil::NProbeTest::GetWMIPropertyValueByString(NULL, L"Product", value));
    EXPECT_EQ(L"", value);
}

// Real queries against this machine's WMI service.
TEST(WMIUtil, ReadsASingleInstanceProperty) {
    // The capture starts before the connection is made, so the empty log expected at the end
    // covers the constructor as well as the query.
    CLogCapture capture({"WMIUtil"});
    const CWMIUtil wmi;
    // Without a connection the checks below would say nothing about reading a property, so the
    // test stops here.
    ASSERT_TRUE(wmi.IsWMIEnabled());
    std::wstring value = L"old";
    // This class has a single instance, so the read succeeds without the warning about several
    // results. The caption differs between systems, hence the checks only ask for a new, non-empty
    // text.
    EXPECT_TRUE(wmi.GetSingleProperty(L"Win32_OperatingSystem", NULL, L"Caption", value));
    EXPECT_FALSE(value.empty());
    EXPECT_NE(L"old", value);
    EXPECT_EQ(std::vector<std::string>(), capture.lines());
}

// More than one process is running, so the query returns several names. That still counts as
// success: the value is filled, and the log carries one warning.
TEST(WMIUtil, ManyInstancesGiveTheFirstWithAWarning) {
    CLogCapture capture({"WMIUtil"});
    const CWMIUtil wmi;
    std::wstring value;
    ASSERT_TRUE(wmi.GetSingleProperty(L"Win32_Process", NULL, L"Name", value));
    EXPECT_FALSE(value.empty());
    EXPECT_EQ(std::vector<std::string>(
                  {"WARN NMurSysUtil::CWMIUtilImpl::GetSingleProperty:# assert fails for outValues.size() == 1"}),
              capture.lines());
}

// A condition that matches nothing answers false with a warning and leaves the caller's value as
// it was. GetWMIPropertyValueByString differs: it clears the value on failure.
TEST(WMIUtil, ConditionFiltersAndNoInstanceAnswersFalse) {
    CLogCapture capture({"WMIUtil"});
    const CWMIUtil wmi;
    std::wstring value = L"kept";
    EXPECT_FALSE(wmi.GetSingleProperty(L"Win32_Process", L"Name = 'no such process.exe'", L"Name", value));
    EXPECT_EQ(L"kept", value);
    EXPECT_EQ(std::vector<std::string>(
                  {"WARN NMurSysUtil::CWMIUtilImpl::GetSingleProperty:# assert fails for !outValues.empty()"}),
              capture.lines());

    // Drops the warning from the first query, so the empty log expected below speaks for the
    // second query alone.
    capture.clear();
    // An empty condition is no condition.
    EXPECT_TRUE(wmi.GetSingleProperty(L"Win32_OperatingSystem", L"", L"Caption", value));
    EXPECT_EQ(std::vector<std::string>(), capture.lines());
}

// The first case is a valid query for a property the class lacks, the second a condition with
// broken syntax. Both end in the same error line and leave the value alone.
TEST(WMIUtil, FailedQueryOrReadIsLoggedWithItsResult) {
    struct {
        const wchar_t* className;
        const wchar_t* condition;
        const wchar_t* property;
    } const cases[] = {
        {L"Win32_OperatingSystem", NULL, L"NoSuchProperty"},
        {L"Win32_OperatingSystem", L"Caption = = 'broken'", L"Caption"},
    };
    const CWMIUtil wmi;
    for (const auto& c : cases) {
        // A new capture for each case keeps the count at one line. The connection was made before
        // it and is not part of what is counted.
        CLogCapture capture({"WMIUtil"});
        std::wstring value = L"kept";
        EXPECT_FALSE(wmi.GetSingleProperty(c.className, c.condition, c.property, value));
        EXPECT_EQ(L"kept", value);
        const std::vector<std::string> lines = capture.lines();
        ASSERT_EQ(1u, lines.size());
        // The prefix stops after 8004, the upper half shared by the WMI error codes, because the
        // two cases fail with different codes.
        EXPECT_EQ(0u, lines[0].find("ERROR NMurSysUtil::CWMIUtilImpl::GetSingleProperty:# "
                                    "GetWMIPropertyByString() failed [8004"))
            << lines[0];
    }
}

// Runs on a thread that has not initialized COM. It records three answers in a fixed order:
// whether WMI is enabled, whether the query succeeded, and whether the value was left alone.
DWORD WINAPI queryWithoutCom(void* context) {
    std::vector<bool>& answers = *static_cast<std::vector<bool>*>(context);
    const CWMIUtil wmi;
    std::wstring value = L"kept";
    answers.push_back(wmi.IsWMIEnabled());
    answers.push_back(wmi.GetSingleProperty(L"Win32_BIOS", NULL, L"Manufacturer", value));
    answers.push_back(value == L"kept");
    return 0;
}

// COM is initialized per thread, so a new thread is used to get one without it. The code 800401f0
// is CO_E_NOTINITIALIZED.
TEST(WMIUtil, WithoutComTheConnectionFailsAndQueriesAnswerFalse) {
    CLogCapture capture({"WMIUtil"});
    std::vector<bool> answers;
    const NMurLogger::CScopedHandle thread(CreateThread(NULL, 0, &queryWithoutCom, &answers, 0, NULL));
    ASSERT_TRUE(thread.valid());
    // The thread writes into a local vector of this test, so it must have ended before the vector
    // is read or destroyed.
    WaitForSingleObject(thread.get(), INFINITE);
    EXPECT_EQ(std::vector<bool>({false, false, true}), answers);
    // The constructor logs the first error and the query the second. IsWMIEnabled only answers
    // false and adds no line.
    EXPECT_EQ(std::vector<std::string>(
                  {"ERROR CoCreateInstance for CLSID_WbemLocator failed. (800401f0)",
                   "ERROR NMurSysUtil::CWMIUtilImpl::GetSingleProperty:# assert fails for m_pWbemServices"}),
              capture.lines());
}

// Turns the writing of a log line into an exception, which gives the test a failure that starts
// deep inside the connecting code.
class CThrowingStream : public NMurLogger::CLogStream {
public:
    bool write(const std::string&, SYSTEMTIME, const char*, DWORD, DWORD, const char*, const char*, int32_t,
               int32_t, const char*, const NMurLogger::CRecordOptions&) override {
        throw std::runtime_error("stream failed");
    }
};

// Constructs the utility without COM, so the connection fails and logs an error. The exception
// from the stream is caught here, since it must not leave the thread function, and is reported
// through the flag.
DWORD WINAPI constructWithoutCom(void* thrown) {
    try {
        const CWMIUtil wmi;
    } catch (const std::runtime_error&) {
        *static_cast<bool*>(thrown) = true;
    }
    return 0;
}

// The connection runs inside the constructor's trace scope: a failure that
// leaves it (here the stream of its error line throws) names the
// constructor as well as the connecting function.
TEST(WMIUtil, ConnectionRunsInsideTheConstructorsTraceScope) {
    CLogCapture scopes({"MBLK"});
    NMurLogger::CLogger* wmiLogger = NMurLogger::getFacilityLogger("WMIUtil", "", "test", 1, "", "", "");
    NTestSupport::attachTestGroup(wmiLogger, boost::make_shared<CThrowingStream>(), NMurLogger::LOG_DEBUG);
    bool thrown = false;
    const NMurLogger::CScopedHandle thread(CreateThread(NULL, 0, &constructWithoutCom, &thrown, 0, NULL));
    WaitForSingleObject(thread.get(), INFINITE);
    // The thread has ended by now, so the logger is not reset while the constructor is still using
    // it.
    static_cast<NMurLogger::CLoggerImpl*>(wmiLogger)->reset();
    EXPECT_TRUE(thrown);
    // Unwinding leaves the inner scope first, so the connecting function comes before the
    // constructor. A constructor without its own scope, or one that connected outside it, would
    // leave only one name.
    EXPECT_EQ(std::vector<std::string>({"`anonymous-namespace'::BeginGetWMIPropertyByString",
                                        "NMurSysUtil::CWMIUtil::CWMIUtil"}),
              scopes.functions());
    for (const NTestSupport::CRecord& record : scopes.records())
        EXPECT_EQ(0u, record.message.find("Catch Exception in " + record.function + " after line ")) << record.message;
}

}  // namespace
