// Whether the storage takes writes: every write's outcome passes by here,
// so that health and the pages can say "the database cannot be written"
// from the moment a write fails for the storage's sake (a full disk, a file
// made read-only, a server gone) until one succeeds again. A write refused
// for its values (a unique index) says nothing about the storage.
//
// Thread safety: every member may be used from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "db/backend.hpp"

namespace quillet::db {

class WriteWatch {
public:
    void note(const std::vector<Status>& outcomes) {
        const Status* failed = nullptr;
        for (const Status& s : outcomes) {
            if (s) {
                succeeded();
                return;
            }
            if (s.error().is(ErrorKind::Storage)) failed = &s;
        }
        if (failed != nullptr) {
            std::lock_guard lk(mu_);
            failure_ = failed->error();
            failing_.store(true, std::memory_order_release);
        }
    }
    // The failure of the latest write, while no write has succeeded since.
    std::optional<Error> failure() const {
        if (!failing_.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard lk(mu_);
        return failure_;
    }

private:
    void succeeded() {
        if (!failing_.load(std::memory_order_acquire)) return;
        std::lock_guard lk(mu_);
        failure_.reset();
        failing_.store(false, std::memory_order_release);
    }

    mutable std::mutex mu_;           // guards failure_
    std::optional<Error> failure_;    // the latest storage failure of a write
    std::atomic<bool> failing_{false};  // failure_ is set: read without the lock
};

// An engine whose writes are watched; everything else passes through.
class WatchedBackend final : public Backend {
public:
    WatchedBackend(std::unique_ptr<Backend> inner, WriteWatch& watch) : inner_(std::move(inner)), watch_(watch) {}

    Result<Outcome> read(const Statement& st) override { return inner_->read(st); }
    std::vector<Status> write(std::vector<WriteFn> writes) override {
        auto out = inner_->write(std::move(writes));
        watch_.note(out);
        return out;
    }
    std::unique_ptr<PendingWrites> writeLater(std::vector<WriteFn> writes, Settled settled) override {
        return inner_->writeLater(std::move(writes), [this, settled = std::move(settled)](const std::vector<Status>& out) {
            watch_.note(out);
            if (settled) settled(out);
        });
    }
    StorageCounters counters() const override { return inner_->counters(); }
    void close() override { inner_->close(); }
    // Leases are left out: on SQLite they live in memory, so their success
    // says nothing about the file.
    Result<bool> claimLease(std::uint64_t userID, const std::string& owner, std::chrono::milliseconds ttl) override {
        return inner_->claimLease(userID, owner, ttl);
    }
    Result<std::vector<std::uint64_t>> renewLeases(const std::string& owner, const std::vector<std::uint64_t>& userIDs,
                                                   std::chrono::milliseconds ttl) override {
        return inner_->renewLeases(owner, userIDs, ttl);
    }
    Status releaseLease(std::uint64_t userID, const std::string& owner) override {
        return inner_->releaseLease(userID, owner);
    }
    Result<LeaseExpiries> othersLeaseExpiries(const std::string& owner) override {
        return inner_->othersLeaseExpiries(owner);
    }
    Result<std::string> claimInstance(const std::string& base) override { return inner_->claimInstance(base); }
    Result<bool> keepInstance(const std::string& id) override { return inner_->keepInstance(id); }
    Status announceProcessNow(const std::string& from) override { return inner_->announceProcessNow(from); }
    Status listenProcessNow(std::function<void(const std::string& from)> onRequest) override {
        return inner_->listenProcessNow(std::move(onRequest));
    }

private:
    std::unique_ptr<Backend> inner_;
    WriteWatch& watch_;  // owned by the Database, which outlives this
};

}  // namespace quillet::db
