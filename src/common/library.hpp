// A shared library opened on first use rather than at process start.
//
// Libraries that only some configurations or only later calls need (the
// HTTPS client, the PostgreSQL client, the IMAP library) are not linked:
// linking maps and relocates them and their dependencies, a few MB of
// resident memory, in every process even when nothing calls them. Each user
// lists the functions it calls in an X-macro, declares a table of them
// (QUILLET_LIBRARY_FIELD) and fills it with loadLibrary (QUILLET_LIBRARY_RESOLVE)
// from a function-local static where it first needs the library; the
// entry points (the first request, the first connection) report a failed
// load as their error.
//
// The fields are typed from the library's own header (decltype), so a call
// through the table is checked like a direct call, and a call that bypasses
// it does not link. A library is never closed. Thread safety: opened and
// resolved once; the table is read-only afterwards.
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

// Ends the process, naming the library and why it is not open.
[[noreturn]] void libraryMissing(const Error& why);

// The table of a library that the caller knows to be open (it holds a
// handle made by it): reaching here without one is a fault, not an error.
template <class T>
const T& loaded(const Result<T>& lib) {
    if (!lib) libraryMissing(lib.error());
    return *lib;
}

}  // namespace quillet

// One typed field per function, named as the library names it.
#define QUILLET_LIBRARY_FIELD(fn) decltype(&::fn) fn = nullptr;
// Inside a fill function with a Library& l and a table& a in scope.
#define QUILLET_LIBRARY_RESOLVE(fn) \
    if (auto s = l.resolve(#fn, a.fn); !s) return s;
