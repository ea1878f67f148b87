/*
 * Fills the function table inside a function-local static, so concurrent first callers share one
 * load and its outcome.
 */
#include "imap/etpan.hpp"

namespace quillet::imap {

const Result<EtpanApi>& etpanLibrary() {
    static const Result<EtpanApi> lib = loadLibrary<EtpanApi>(QUILLET_ETPAN_SONAME, [](const Library& l, EtpanApi& a) {
        QUILLET_ETPAN_FUNCTIONS(QUILLET_LIBRARY_RESOLVE)
        return Status{};
    });
    return lib;
}

}  // namespace quillet::imap
