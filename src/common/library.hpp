// A shared library opened on first use rather than at process start.
//
// Libraries that only some configurations or only later calls need (the
// HTTPS client, the PostgreSQL client, the IMAP library) are not linked:
// linking maps and relocates them and their dependencies, a few MB of
// resident memory, in every process even when nothing calls them. Each
// user declares a table of the functions it calls and opens it where it
// first needs it:
//
//   #define CURL_FUNCTIONS(X) X(curl_easy_init) X(curl_easy_perform)
//   struct CurlApi { CURL_FUNCTIONS(QUILLET_LIBRARY_FIELD) };
//   const Result<CurlApi>& api = ... loadLibrary<CurlApi>(soname, [](Library& l, CurlApi& a) {
//       CURL_FUNCTIONS(QUILLET_LIBRARY_RESOLVE) return Status{}; });
//
// The fields are typed from the library's own header (decltype), so a call
// through the table is checked like a direct call. A library is never
// closed. Thread safety: open and resolve once (a function-local static);
// the table is read-only afterwards.
#pragma once

#include <string>

#include "common/error.hpp"

namespace quillet {

class Library {
public:
    // dlopen(soname) with every symbol bound now; the error names the
    // library and says what the loader said (missing file, missing symbol).
    static Result<Library> open(const std::string& soname);

    // The address of the named function; an error names both.
    Result<void*> symbol(const char* name) const;

    template <class Fn>
    Status resolve(const char* name, Fn& out) const {
        auto p = symbol(name);
        if (!p) return fail(std::move(p.error()));
        out = reinterpret_cast<Fn>(*p);
        return {};
    }

    const std::string& soname() const noexcept { return soname_; }

private:
    Library(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}

    std::string soname_;    // as given to dlopen
    void* handle_;          // never closed
};

// Opens the library and fills a table T with fill(library, table).
template <class T, class Fill>
Result<T> loadLibrary(const std::string& soname, Fill fill) {
    auto lib = Library::open(soname);
    if (!lib) return fail(std::move(lib.error()));
    T table{};
    if (auto s = fill(*lib, table); !s) return fail(std::move(s.error()));
    return table;
}

}  // namespace quillet

// One typed field per function, named as the library names it.
#define QUILLET_LIBRARY_FIELD(fn) decltype(&::fn) fn = nullptr;
// Inside a fill function with a Library& l and a table& a in scope.
#define QUILLET_LIBRARY_RESOLVE(fn) \
    if (auto s = l.resolve(#fn, a.fn); !s) return s;
