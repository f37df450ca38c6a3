#pragma once

// Plain COM for the web view: a reference-holding pointer and completion and event
// handlers made from C++ functions. MinGW's WRL is incomplete, and these two are all
// the shell needs of it.

#include "platform/windows/win32.hpp"

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

namespace orvane::platform::win {

/// Holds one reference to a COM object.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(const ComPtr& other) noexcept : m_ptr(other.m_ptr)
    {
        if (m_ptr != nullptr) {
            m_ptr->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~ComPtr() { reset(); }

    /// Takes over a reference the caller already owns.
    static ComPtr adopt(T* ptr) noexcept
    {
        ComPtr out;
        out.m_ptr = ptr;
        return out;
    }

    void reset() noexcept
    {
        if (m_ptr != nullptr) {
            std::exchange(m_ptr, nullptr)->Release();
        }
    }
    [[nodiscard]] T* get() const noexcept { return m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    /// For a call that hands out a new reference: releases the old one first.
    T** put() noexcept
    {
        reset();
        return &m_ptr;
    }

    /// The object's interface `U` (whose identifier is `iid`), or empty when it has none.
    template <class U>
    [[nodiscard]] ComPtr<U> as(const IID& iid) const
    {
        ComPtr<U> out;
        if (m_ptr != nullptr) {
            (void)m_ptr->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
        }
        return out;
    }

private:
    T* m_ptr = nullptr;
};

/// IUnknown and the reference count of a COM object that implements the one interface
/// `I`, whose identifier is `iid`. Created with one reference, for its creator to adopt.
template <class I>
class Object : public I {
public:
    explicit Object(const IID& iid) : m_iid(iid) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, m_iid)) {
            *out = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_references;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<ULONG> m_references{1};
    IID m_iid;
};

/// A COM object implementing the one-method handler interface `I`, whose Invoke takes
/// `Args`, by calling a function. Created with one reference, which make_handler adopts.
template <class I, class... Args>
class Handler final : public Object<I> {
public:
    Handler(const IID& iid, std::function<HRESULT(Args...)> function)
        : Object<I>(iid), m_function(std::move(function))
    {
    }

    /// A C++ exception never crosses back into the caller, which is not C++ code.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override
    {
        try {
            return m_function(args...);
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    std::function<HRESULT(Args...)> m_function;
};

template <class I, class... Args, class F>
ComPtr<I> make_handler(const IID& iid, F function)
{
    return ComPtr<I>::adopt(new Handler<I, Args...>(iid, std::function<HRESULT(Args...)>(std::move(function))));
}

/// A string handed out through COM, allocated the way the receiver frees it.
inline LPWSTR co_string(const std::wstring& text)
{
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
    if (out != nullptr) {
        std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    }
    return out;
}

/// Takes over a string COM handed out, freeing it.
inline std::wstring take_co_string(LPWSTR text)
{
    std::wstring out = text != nullptr ? std::wstring(text) : std::wstring();
    ::CoTaskMemFree(text);
    return out;
}

} // namespace orvane::platform::win
