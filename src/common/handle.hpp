// One deleter idiom for the handles of C libraries (libetpan, OpenSSL,
// curl): CHandle<T, Fn> is a unique_ptr that calls Fn(p) on a non-null p.
//
//   using CtxPtr = CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
#pragma once

#include <memory>

namespace quillet {

template <auto Fn>
struct FreeWith {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p != nullptr) Fn(p);
    }
};

template <class T, auto Fn>
using CHandle = std::unique_ptr<T, FreeWith<Fn>>;

}  // namespace quillet
