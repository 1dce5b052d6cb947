// WMIUtil: one property of a WMI class as text.
#include "murlog/MurLog.h"

namespace {
// Reads one property of the instances of a WMI class and turns each value into trimmed text.
// CWMIUtil forwards to CWMIUtilImpl, which connects once on construction and uses that connection
// for all its queries. A query passes through GetWMIPropertyByString, which insists on a
// connection and informs the recorder, then queryProperty, which asks a hook or WMI; the objects
// found are converted by VariantToStr. WMI errors travel back as HRESULTs, which GetSingleProperty
// turns into false. COM must be initialised on the thread before a CWMIUtil is created, and stay
// so until it is destroyed.
const char s_murlogSourceFile[] = "WMIUtil";
MURLOG_DECLARE_FACILITY(s_logger, 6, "WMIUtil", "WMIUtil", 8);
}  // namespace

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <string>
#include <vector>

#include <boost/format.hpp>

#include "murlog/Profiler.h"
#include "sysutil/ProbeHooks.h"
#include "sysutil/WMIUtil.h"

namespace {

const char kConstructor[] = "NMurSysUtil::CWMIUtil::CWMIUtil";
const char kIsWMIEnabled[] = "NMurSysUtil::CWMIUtil::IsWMIEnabled";
const char kGetSingleProperty[] = "NMurSysUtil::CWMIUtil::GetSingleProperty";
const char kImplIsWMIEnabled[] = "NMurSysUtil::CWMIUtilImpl::IsWMIEnabled";
const char kImplGetSingleProperty[] = "NMurSysUtil::CWMIUtilImpl::GetSingleProperty";
const char kBeginGetWMIPropertyByString[] = "`anonymous-namespace'::BeginGetWMIPropertyByString";
const char kGetWMIObjects[] = "`anonymous-namespace'::GetWMIObjects";
const char kGetWMIPropertyByString[] = "`anonymous-namespace'::GetWMIPropertyByString";
const char kGetWMIPropertyValueByString[] = "`anonymous-namespace'::GetWMIPropertyValueByString";
const char kVariantToStr[] = "`anonymous-namespace'::VariantToStr";

// The platform's WMI locator.
const CLSID kClsidWbemLocator = {0x4590F811, 0x1D3A, 0x11D0,
                                 {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID kIidWbemLocator = {0xDC12A687, 0x737F, 0x11CF,
                             {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// Unescaped this reads \\.\root\cimv2, where the dot stands for the local machine.
const wchar_t kNamespacePath[] = L"\\\\.\\root\\cimv2";
const wchar_t kQueryLanguage[] = L"WQL";
// Returning immediately means that ExecQuery can succeed before the query has been carried out, so
// its errors may first appear in Next. Forward-only means that the results can be walked just
// once.
const long kQueryFlags = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY;  // 0x30
const DWORD kInprocServer = 0x1;
const DWORD kInprocServerActivateAsActivator = 0x10001;
const wchar_t kTrimmed[] = L" \t\n";

// Owner of one reference of a COM interface.
template <typename T>
class CComRef {
public:
    CComRef() : m_ptr(NULL) {}
    // Takes over a reference the caller already owns, without AddRef. Passing a borrowed pointer
    // would release it once too often.
    explicit CComRef(T* adopted) : m_ptr(adopted) {}
    CComRef(const CComRef& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->AddRef();
    }
    // The parameter is a counted copy; after the swap it holds the old pointer and releases it on
    // return. Assigning an object to itself therefore works too.
    CComRef& operator=(CComRef other) {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~CComRef() { reset(); }
    void reset() {
        if (m_ptr) m_ptr->Release();
        m_ptr = NULL;
    }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != NULL; }
    T* operator->() const { return m_ptr; }
    // Drops the held reference first, because the callee overwrites the slot without releasing
    // what was in it.
    T** out() {
        reset();
        return &m_ptr;
    }

private:
    T* m_ptr;
};

class CBstr {
public:
    explicit CBstr(const wchar_t* text) : m_bstr(SysAllocString(text)) {}
    // Passes the length explicitly, so the text does not depend on a terminating null.
    explicit CBstr(const std::wstring& text)
        : m_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    CBstr() : m_bstr(NULL) {}
    ~CBstr() { SysFreeString(m_bstr); }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    BSTR get() const { return m_bstr; }
    // Unlike CComRef::out, this frees nothing first, so it is meant for an empty CBstr; a string
    // already held would be lost.
    BSTR* out() { return &m_bstr; }
    // A null BSTR is a valid empty string, hence the test before its length and characters are
    // read.
    std::wstring text() const { return m_bstr ? std::wstring(m_bstr, SysStringLen(m_bstr)) : std::wstring(); }

private:
    BSTR m_bstr;
};

// Initialises the VARIANT before any call sees it and clears it at the end, which frees whatever
// string, array or interface the call put there.
class CVariant {
public:
    CVariant() { VariantInit(&m_value); }
    ~CVariant() { VariantClear(&m_value); }
    CVariant(const CVariant&) = delete;
    CVariant& operator=(const CVariant&) = delete;
    VARIANT* get() { return &m_value; }

private:
    VARIANT m_value;
};

typedef std::vector<CComRef<IWbemClassObject> > CObjectList;

// The platform's message for `code`, as the com error class words it.
std::string systemMessage(HRESULT code) {
    char* buffer = NULL;
    // The system allocates the buffer, so it has to go back through LocalFree. Inserts are ignored
    // because no arguments are passed for placeholders such as %1.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
        static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&buffer),
        0, NULL);
    if (length != 0 && buffer) {
        std::string text(buffer, length);
        LocalFree(buffer);
        // System messages usually end in a carriage return and line feed; both are cut, so "Access
        // is denied.\r\n" becomes "Access is denied."
        if (!text.empty() && text[text.size() - 1] == '\n') {
            text.erase(text.size() - 1);
            if (!text.empty() && text[text.size() - 1] == '\r') text.erase(text.size() - 1);
        }
        return text;
    }
    if (buffer) LocalFree(buffer);
    const unsigned long value = static_cast<unsigned long>(code);
    // Used when the system has no text for the code. The number is the offset from 0x80040200:
    // 0x80041234 gives 0x1034, so "IDispatch error #4148". Codes outside the range are printed in
    // hexadecimal instead.
    if (value >= 0x80040201UL && value <= 0x8004FFFFUL)
        return (boost::format("IDispatch error #%d") % static_cast<int>(value - 0x80040200UL)).str();
    return (boost::format("Unknown error 0x%0lX") % value).str();
}

// A by-reference VARIANT holds a pointer to the array pointer, so it takes one more step to reach
// the array. The result may be null, and VariantToStr tests for that before reading elements.
SAFEARRAY* arrayOf(const VARIANT& value) {
    if (value.vt & VT_BYREF) return value.pparray ? *value.pparray : NULL;
    return value.parray;
}

// True when `array` has one dimension holding at least one element.
bool firstIndexOf(SAFEARRAY* array, LONG& index) {
    LONG upper = 0;
    if (SafeArrayGetDim(array) != 1) return false;
    if (FAILED(SafeArrayGetLBound(array, 1, &index)) || FAILED(SafeArrayGetUBound(array, 1, &upper)))
        return false;
    return upper >= index;
}

std::wstring VariantToStr(const VARIANT& value) {
    MURLOG_TRACER(tracer, kVariantToStr);
    // Strips the array and by-reference flags and leaves the element type, so the tests below see
    // VT_BSTR for a string and for an array of strings alike.
    const VARTYPE type = value.vt & VT_TYPEMASK;
    if (!(value.vt & VT_ARRAY)) {
        // A null property becomes this text and not an empty string. GetSingleProperty thus
        // succeeds with "(null)", and a probe comparing it sees a mismatch, not a failed read.
        if (type == VT_NULL) return L"(null)";
        if (value.vt == VT_BSTR) return value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
        CVariant text;
        // Every other single value is converted by the platform, so a VT_I4 of 42 becomes "42". A
        // by-reference string comes here as well, because the test above compares the whole vt and
        // not just the type.
        const HRESULT result = VariantChangeType(text.get(), const_cast<VARIANT*>(&value), 0, VT_BSTR);
        if (FAILED(result)) {
            MURLOG_DEBUG(kVariantToStr, NMurLogger::CLogFormat("Error: %s VT=%d\n") % systemMessage(result) %
                                            static_cast<int>(type));
            return L"(Not Printable)";
        }
        const BSTR converted = text.get()->bstrVal;
        return converted ? std::wstring(converted, SysStringLen(converted)) : std::wstring();
    }

    SAFEARRAY* const array = arrayOf(value);
    // Integer arrays are only labelled; their elements are not read.
    if (type == VT_I4) return L"(Array of I4)";
    if (type == VT_BSTR && array) {
        std::wstring result;
        LONG index = 0;
        // Only the first string represents the array. An empty array, a failed read and an empty
        // first string all end in the label below.
        if (firstIndexOf(array, index)) {
            // SafeArrayGetElement hands out a copy that the caller must free, which CBstr does at
            // the end of the block.
            CBstr element;
            if (SUCCEEDED(SafeArrayGetElement(array, &index, element.out()))) result = element.text();
        }
        return result.empty() ? std::wstring(L"(Array of BSTR)") : result;
    }
    if (type == VT_VARIANT && array) {
        LONG index = 0;
        if (firstIndexOf(array, index)) {
            CVariant element;
            // The first element goes through the same conversion, so a nested array is followed
            // down to its own first element. A failed read gives an empty string, unlike an empty
            // array, which gives the label.
            if (SUCCEEDED(SafeArrayGetElement(array, &index, element.get()))) return VariantToStr(*element.get());
            return std::wstring();
        }
        return L"(Array of VARIANT)";
    }
    // Remaining arrays are labelled with their type number; an array of bytes, VT_UI1, gives
    // "(Array of 17)". String and VARIANT arrays whose pointer is null end here too.
    return (boost::wformat(L"(Array of %d)") % static_cast<int>(type)).str();
}

// Returns a connection that the caller owns and must release, or null after logging the failed
// step. CWMIUtilImpl adopts it into its CComRef.
IWbemServices* BeginGetWMIPropertyByString() {
    MURLOG_TRACER(tracer, kBeginGetWMIPropertyByString);
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    DWORD context = kInprocServer;
    // Windows 5.1 and later get the context with the extra bit: 5.0 stays at 0x1, while 5.1 and
    // 6.0 take 0x10001. If the version cannot be read, the plain value stands.
    if (GetVersionExA(&version) && version.dwPlatformId == VER_PLATFORM_WIN32_NT &&
        (version.dwMajorVersion > 5 || (version.dwMajorVersion == 5 && version.dwMinorVersion >= 1)))
        context = kInprocServerActivateAsActivator;

    CComRef<IWbemLocator> locator;
    const HRESULT created = CoCreateInstance(kClsidWbemLocator, NULL, context, kIidWbemLocator,
                                             reinterpret_cast<void**>(locator.out()));
    if (FAILED(created) || !locator.get()) {
        MURLOG_ERROR(kBeginGetWMIPropertyByString,
                     NMurLogger::CLogFormat("CoCreateInstance for CLSID_WbemLocator failed. (%08x)") %
                         static_cast<unsigned int>(created));
        return NULL;
    }
    tracer.Checkpoint(__LINE__);

    IWbemServices* services = NULL;
    const CBstr path(kNamespacePath);
    // The null user, password and locale mean the caller's own security context and the current
    // locale. The services pointer has its own reference, so it outlives the locator released on
    // return.
    if (FAILED(locator->ConnectServer(path.get(), NULL, NULL, NULL, 0, NULL, NULL, &services))) {
        MURLOG_ERROR(kBeginGetWMIPropertyByString, "Error IWbemLocator::ConnectServer()");
        services = NULL;
    }
    return services;
}

HRESULT GetWMIObjects(IWbemServices* services, const wchar_t* className, const wchar_t* condition,
                      CObjectList& objects) {
    MURLOG_TRACER(tracer, kGetWMIObjects);
    objects.clear();
    // As an HRESULT, -1 has the sign bit set, so FAILED recognises it.
    if (!services) return static_cast<HRESULT>(-1);

    // Class name and condition enter the query as they are, so the caller supplies valid WQL.
    // Win32_BIOS with a null or empty condition gives "Select * from Win32_BIOS"; otherwise "
    // WHERE " and the condition follow.
    std::wstring query = (boost::wformat(L"Select * from %s") % className).str();
    if (condition && *condition) query += std::wstring(L" WHERE ") + condition;

    CComRef<IEnumWbemClassObject> enumerator;
    const CBstr language(kQueryLanguage);
    const CBstr queryText(query);
    HRESULT result = services->ExecQuery(language.get(), queryText.get(), kQueryFlags, NULL, enumerator.out());
    if (FAILED(result) || !enumerator.get()) return result;
    tracer.Checkpoint(__LINE__);

    enumerator->Reset();
    for (;;) {
        IWbemClassObject* object = NULL;
        ULONG returned = 0;
        // Asks for one object at a time and waits without limit. The normal end is a success code
        // with nothing returned, so an empty result still counts as success; an error midway
        // returns its code and leaves the objects read so far in the list.
        result = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
        if (FAILED(result) || returned == 0 || !object) {
            if (object) object->Release();
            break;
        }
        // The temporary adopts the reference from Next and the vector stores a counted copy; once
        // the temporary is gone, the list alone holds the object.
        objects.push_back(CComRef<IWbemClassObject>(object));
    }
    return result;
}

HRESULT GetWMIPropertyValueByString(IWbemClassObject* object, const wchar_t* propertyName, std::wstring& value) {
    MURLOG_TRACER(tracer, kGetWMIPropertyValueByString);
    value.clear();
    CVariant property;
    // A null object is reported as E_POINTER. On any failure the value stays empty, since it was
    // cleared above.
    const HRESULT result = object ? object->Get(propertyName, 0, property.get(), NULL, NULL) : E_POINTER;
    if (SUCCEEDED(result)) {
        const std::wstring text = VariantToStr(*property.get());
        const size_t first = text.find_first_not_of(kTrimmed);
        // With "  Xen \n" the first kept index is 2 and the last is 4, so 3 characters are taken:
        // "Xen". Text made only of blanks leaves the value empty, and the call still succeeds.
        if (first != std::wstring::npos) value = text.substr(first, text.find_last_not_of(kTrimmed) - first + 1);
    }
    return result;
}

// The test hooks answer in place of WMI.
HRESULT queryProperty(IWbemServices* services, const wchar_t* className, const wchar_t* condition,
                      const wchar_t* propertyName, std::vector<std::wstring>& values) {
    if (const NMurSysUtil::CProbeHooks* hooks = NMurSysUtil::probeHooks())
        if (hooks->wmiQuery) return hooks->wmiQuery(className, condition, propertyName, values);

    CObjectList objects;
    HRESULT result = GetWMIObjects(services, className, condition, objects);
    // One slot for each object, in enumeration order. If the enumeration failed, the slots stay
    // empty and the failure code goes back.
    values.resize(objects.size());
    if (SUCCEEDED(result) && !objects.empty()) {
        for (size_t i = 0; i < objects.size(); ++i)
            result = GetWMIPropertyValueByString(objects[i].get(), propertyName, values[i]);
    }
    return result;
}

HRESULT GetWMIPropertyByString(IWbemServices* services, const wchar_t* className, const wchar_t* condition,
                               const wchar_t* propertyName, std::vector<std::wstring>& values) {
    MURLOG_TRACER(tracer, kGetWMIPropertyByString);
    values.clear();
    // Tested before the hook is asked, so even hooked answers need a live connection; without one
    // the query is not recorded either.
    if (!services) return static_cast<HRESULT>(-1);
    const HRESULT result = queryProperty(services, className, condition, propertyName, values);
    // Runs after both the hooked and the real path, failures included, so the recorder gets
    // exactly the values and code that the caller gets.
    if (NMurSysUtil::CProbeRecorder* recorder = NMurSysUtil::probeRecorder())
        recorder->wmiQuery(className, condition, propertyName, values, result);
    return result;
}

}  // namespace

namespace NMurSysUtil {

class CWMIUtilImpl : boost::noncopyable {
public:
    // Construction succeeds even when the connection fails; the pointer is then null, and
    // IsWMIEnabled reports it.
    CWMIUtilImpl() : m_pWbemServices(BeginGetWMIPropertyByString()) {}

    bool IsWMIEnabled() const {
        MURLOG_TRACER(tracer, kImplIsWMIEnabled);
        return m_pWbemServices.get() != NULL;
    }

    bool GetSingleProperty(const wchar_t* className, const wchar_t* condition, const wchar_t* propertyName,
                           std::wstring& value) const {
        MURLOG_TRACER(tracer, kImplGetSingleProperty);
        MURLOG_CHECK(m_pWbemServices, NMurLogger::LOG_ERROR, kImplGetSingleProperty, tracer, false);

        std::vector<std::wstring> outValues;
        const HRESULT result =
            GetWMIPropertyByString(m_pWbemServices.get(), className, condition, propertyName, outValues);
        if (FAILED(result)) {
            MURLOG_CHECK_MESSAGE(NMurLogger::LOG_ERROR, kImplGetSingleProperty,
                                 (NMurLogger::CLogFormat("GetWMIPropertyByString() failed [%08x]") %
                                  static_cast<unsigned int>(result))
                                     .str());
            return false;
        }
        tracer.Checkpoint(__LINE__);
        // A query that ran but found no instance also returns false, so the caller cannot tell it
        // from a failed query by the result alone.
        MURLOG_CHECK(!outValues.empty(), NMurLogger::LOG_WARN, kImplGetSingleProperty, tracer, false);
        if (outValues.size() == 1)
            tracer.Checkpoint(__LINE__);
        else
            MURLOG_CHECK_MESSAGE(NMurLogger::LOG_WARN, kImplGetSingleProperty,
                                 "assert fails for outValues.size() == 1");
        // With several instances the first one wins, after the warning above. The swap takes the
        // text out of a vector that is about to be discarded; on every false return the caller's
        // string is left unchanged.
        value.swap(outValues.front());
        return true;
    }

    // Passes on the HRESULT and all values, so unlike GetSingleProperty it lets the caller tell an
    // empty result from a failure.
    HRESULT GetProperties(const wchar_t* className, const wchar_t* condition, const wchar_t* propertyName,
                          std::vector<std::wstring>& values) const {
        return GetWMIPropertyByString(m_pWbemServices.get(), className, condition, propertyName, values);
    }

private:
    CComRef<IWbemServices> m_pWbemServices;
};

// The connection is made inside the trace scope, so a failure that leaves it
// is reported against the constructor too.
CWMIUtil::CWMIUtil() : m_pimpl(NULL) {
    MURLOG_TRACER(tracer, kConstructor);
    // The object exists even without a WMI connection, so callers such as the hypervisor probe ask
    // IsWMIEnabled before they rely on an answer.
    m_pimpl = new CWMIUtilImpl();
    MURLOG_CHECK(m_pimpl, NMurLogger::LOG_ERROR, kConstructor, tracer);
}

CWMIUtil::~CWMIUtil() { delete m_pimpl; }

bool CWMIUtil::IsWMIEnabled() const {
    MURLOG_TRACER(tracer, kIsWMIEnabled);
    MURLOG_CHECK(m_pimpl, NMurLogger::LOG_ERROR, kIsWMIEnabled, tracer, false);
    return m_pimpl->IsWMIEnabled();
}

bool CWMIUtil::GetSingleProperty(const wchar_t* className, const wchar_t* condition, const wchar_t* propertyName,
                                 std::wstring& value) const {
    MURLOG_TRACER(tracer, kGetSingleProperty);
    MURLOG_CHECK(m_pimpl, NMurLogger::LOG_ERROR, kGetSingleProperty, tracer, false);
    return m_pimpl->GetSingleProperty(className, condition, propertyName, value);
}

HRESULT CWMIUtil::GetProperties(const wchar_t* className, const wchar_t* condition, const wchar_t* propertyName,
                                std::vector<std::wstring>& values) const {
    // Cleared before the test, so the caller gets no stale values back with E_POINTER.
    values.clear();
    if (!m_pimpl) return E_POINTER;
    return m_pimpl->GetProperties(className, condition, propertyName, values);
}

namespace NProbeTest {
// The leading :: picks the function at file level; without it the name would resolve to this
// wrapper, which would call itself forever.
std::wstring VariantToStr(const VARIANT& value) { return ::VariantToStr(value); }
std::string systemMessage(HRESULT code) { return ::systemMessage(code); }
HRESULT GetWMIPropertyValueByString(IWbemClassObject* object, const wchar_t* propertyName, std::wstring& value) {
    return ::GetWMIPropertyValueByString(object, propertyName, value);
}
}  // namespace NProbeTest

}  // namespace NMurSysUtil
