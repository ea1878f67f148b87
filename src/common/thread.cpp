/*
 * Runs a function on a POSIX thread whose stack this class maps itself, with a guard page beneath.
 * The constructor maps the stack, hands the callable to the new thread and marks the object
 * joinable. join() waits for the end and only then unmaps the stack. An object that is still
 * joinable must not be destroyed or assigned to, since that terminates the process.
 */
#include "common/thread.hpp"

#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace quillet {

namespace {

void* trampoline(void* arg) {
    // Takes ownership first, so the callable is destroyed on this thread when the function
    // returns.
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
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
    // Rounds up to whole pages, as mprotect and the stack bounds need: with 4096-byte pages, 20000
    // becomes 5 * 4096 = 20480.
    size = (size + page - 1) / page * page;
    // A page below the stack that nothing may touch: an overflow faults
    // instead of writing over whatever lies below.
    mappingSize_ = size + page;
    mapping_ = ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::system_error(errno, std::generic_category(), "mmap of a thread stack");
    }
    // A constructor that throws gets no destructor call, so the mapping has to be released here.
    // The error code arrives by value, before munmap can change errno.
    auto release = [&](int rc, const char* what) {
        unmapStack();
        throw std::system_error(rc, std::generic_category(), what);
    };
    if (::mprotect(mapping_, page, PROT_NONE) != 0) release(errno, "mprotect of a stack guard");
    // The stack begins one page up, which leaves the guard at the low end, toward which stacks
    // grow on common platforms.
    if (int rc = ::pthread_attr_setstack(&a.attr, static_cast<char*>(mapping_) + page, size); rc != 0) {
        release(rc, "pthread_attr_setstack");
    }
    auto job = std::make_unique<std::function<void()>>(std::move(f));
    // job keeps ownership until the thread exists, so a failed start still frees the callable.
    if (int rc = ::pthread_create(&handle_, &a.attr, trampoline, job.get()); rc != 0) release(rc, "pthread_create");
    job.release();  // the thread owns it now
    joinable_ = true;
}

Thread::~Thread() {
    if (joinable_) std::terminate();
    unmapStack();
}

// The running thread stays on the same stack memory; only the duty to join and unmap it moves. The
// source's handle_ is left as it was, but means nothing once joinable_ is false.
Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_),
      joinable_(std::exchange(other.joinable_, false)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappingSize_(std::exchange(other.mappingSize_, 0)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (joinable_) std::terminate();
        unmapStack();
        handle_ = other.handle_;
        joinable_ = std::exchange(other.joinable_, false);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mappingSize_ = std::exchange(other.mappingSize_, 0);
    }
    return *this;
}

void Thread::join() {
    if (!joinable_) throw std::system_error(EINVAL, std::generic_category(), "join of a thread not joinable");
    // On failure the object stays joinable and keeps its stack, which the thread may still be
    // using.
    if (int rc = ::pthread_join(handle_, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_join");
    }
    joinable_ = false;
    unmapStack();  // the thread has fully ended: nothing runs on it any more
}

// Clearing the fields makes a second call harmless, as when the destructor runs after join().
void Thread::unmapStack() {
    if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    mappingSize_ = 0;
}

}  // namespace quillet
