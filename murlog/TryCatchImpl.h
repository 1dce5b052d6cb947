// Protected calls (provisional: thrown exceptions only; the structured
// exception guard replaces this).
#pragma once

#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>

namespace NMurLogger {

struct CDummyTryCatchHandler {
    void operator()() const {}
};

template <class Callback>
bool TryCatch(const boost::function<void()>& work, Callback& callback, const std::string& name,
              bool passOn, bool dumpByDefault, bool catchCpp) {
    try {
        work();
        return true;
    } catch (...) {
        callback();
        if (passOn) throw;
        return false;
    }
}

template <class T, class Callback>
boost::optional<T> TryCatchRetEx(const boost::function<T()>& work, Callback& callback,
                                 const std::string& name, bool passOn, bool dumpByDefault,
                                 bool catchCpp) {
    T result = T();
    struct CProxy {
        T* target;
        const boost::function<T()>* work;
        void operator()() const { *target = (*work)(); }
    } proxy = {&result, &work};
    if (TryCatch(boost::function<void()>(proxy), callback, name, passOn, dumpByDefault, catchCpp))
        return result;
    return boost::none;
}

template <class T>
boost::optional<T> TryCatchRet(const boost::function<T()>& work, const std::string& name, bool passOn,
                               bool dumpByDefault, bool catchCpp) {
    CDummyTryCatchHandler dummy;
    return TryCatchRetEx<T>(work, dummy, name, passOn, dumpByDefault, catchCpp);
}

}  // namespace NMurLogger
