#include "common/thread.hpp"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace quillet {

namespace {

void* trampoline(void* arg) {
    std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
    // As with std::thread, an exception leaving the thread ends the process.
    (*f)();
    return nullptr;
}

// Owns a pthread_attr_t for the scope of one start.
struct Attr {
    pthread_attr_t attr;
    int rc;
    Attr() : rc(::pthread_attr_init(&attr)) {}
    ~Attr() {
        if (rc == 0) ::pthread_attr_destroy(&attr);
    }
};

}  // namespace

Thread::Thread(std::size_t stackSize, std::function<void()> f) {
    Attr a;
    if (a.rc != 0) throw std::system_error(a.rc, std::generic_category(), "pthread_attr_init");
    const std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
    if (int rc = ::pthread_attr_setstacksize(&a.attr, size); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
    }
    auto job = std::make_unique<std::function<void()>>(std::move(f));
    if (int rc = ::pthread_create(&handle_, &a.attr, trampoline, job.get()); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    job.release();  // the thread owns it now
    joinable_ = true;
}

Thread::~Thread() {
    if (joinable_) std::terminate();
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) std::terminate();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
}

void Thread::join() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "join of a thread not joinable");
    if (int rc = ::pthread_join(handle_, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_join");
    }
    joinable_ = false;
}

}  // namespace quillet
