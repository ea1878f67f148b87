/*
 * Wraps dlopen and dlsym, turning a null result into an Error that carries the loader's own
 * message when there is one.
 */
#include "common/library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "common/log.hpp"

namespace quillet {

Result<Library> Library::open(const std::string& soname) {
    // RTLD_LOCAL: its symbols serve only the table, never another library.
    void* h = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        const char* why = ::dlerror();
        return fail(fmt::format("cannot load {}: {}", soname, why != nullptr ? why : "unknown error"));
    }
    return Library(soname, h);
}

Result<void*> Library::symbol(const char* name) const {
    ::dlerror();
    // The dlerror call just before discards any older message, so one read after a null result
    // belongs to this lookup and not to an earlier failure.
    void* p = ::dlsym(handle_, name);
    if (p == nullptr) {
        const char* why = ::dlerror();
        return fail(fmt::format("cannot load {}: no function {} ({})", soname_, name,
                                why != nullptr ? why : "null address"));
    }
    return p;
}

void libraryMissing(const Error& why) { log::fatal("{}", why.message()); }

}  // namespace quillet
