// Runs body and reports whatever escapes it in one line: nothing may end
// the pool thread that runs a cycle, a run or a sort job's slice.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace quillet::worker {

template <class F>
void catchAll(F&& body, const std::function<void(const std::string&)>& report) noexcept {
    try {
        try {
            body();
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown exception");
        }
    } catch (...) {
        // The report itself failed (out of memory): nothing more to say.
    }
}

}  // namespace quillet::worker
