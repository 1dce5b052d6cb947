// Reads one property of a WMI class (namespace root\cimv2) as text.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include <boost/noncopyable.hpp>

namespace NMurSysUtil {

class CWMIUtilImpl;

// Connects once, at construction; a failed connection is logged, not raised.
// Relies on COM being initialised on the calling thread.
class CWMIUtil : boost::noncopyable {
public:
    CWMIUtil();
    ~CWMIUtil();

    bool IsWMIEnabled() const;
    // All instances of `className` (filtered by `condition` when not null or
    // empty), one property each; true when at least one value came back, the
    // first in `value`. On false `value` keeps what it held.
    bool GetSingleProperty(const wchar_t* className, const wchar_t* condition,
                           const wchar_t* propertyName, std::wstring& value) const;
    // Every instance's value, in enumeration order, without check messages:
    // for readers beyond the verdict.
    HRESULT GetProperties(const wchar_t* className, const wchar_t* condition, const wchar_t* propertyName,
                          std::vector<std::wstring>& values) const;

private:
    CWMIUtilImpl* m_pimpl;
};

}  // namespace NMurSysUtil
