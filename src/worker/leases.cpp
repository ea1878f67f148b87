/*
 * Tracks which mailboxes this instance may work on, as a local map of leases backed by rows in the
 * database. acquire and release change the holder bits and talk to the database for the first and
 * last holder, while a renewal thread extends all leases together and marks those it could not
 * keep as lost. A lost entry stays in the map, refusing new holders, until its last holder
 * releases it. mu_ guards the map and is not held during database statements, so a slow database
 * does not block held(); opMu_ is taken before mu_ and puts claims and releases in order.
 */
#include "worker/leases.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/log.hpp"

namespace quillet::worker {

namespace {

// Past an expiry before looking: the claim takes a lease whose expiry is
// not after the server's now, and the clocks tick apart by a little.
constexpr std::chrono::milliseconds kPastExpiry{100};

std::string hostName() {
    // Zero-filled and passed one byte short, so the name ends in a null even when gethostname cuts
    // it off.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
    return host;
}

std::string executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("quillet") : p.string();
}

}  // namespace

std::string newInstanceID(db::Database& database) {
    auto claimed = database.claimInstanceID(fmt::format("{}:{}", hostName(), executablePath()));
    if (claimed) return std::move(*claimed);
    log::info("Worker: {}; this start's id is its own", claimed.error().message());
    std::random_device rd;
    // The process id alone could come up again after a restart or in another container with the
    // same host name; the random part tells such starts apart.
    return fmt::format("{}-{}-{:08x}", hostName(), ::getpid(), static_cast<std::uint32_t>(rd()));
}

MailboxLeases::MailboxLeases(db::Database& database, Options options)
    : db_(database), options_(std::move(options)) {
    renewer_ = std::thread([this] { renewLoop(); });
}

MailboxLeases::~MailboxLeases() { stop(); }

bool MailboxLeases::fresh(const Lease& l, Clock::time_point now) const {
    // With a length of 60 s, a confirmation 39 s old still counts and one 40 s old does not. The
    // remaining third is a margin in which work can end before the database lets another instance
    // claim the mailbox.
    return !l.lost && now - l.confirmed < options_.length * 2 / 3;
}

bool MailboxLeases::acquire(std::uint64_t userID, Holder holder) {
    std::lock_guard op(opMu_);
    {
        std::lock_guard lk(mu_);
        if (stopping_ || ownerTaken_) return false;
        if (auto it = leases_.find(userID); it != leases_.end()) {
            // Refused without asking the database, even if the lease is merely overdue: a later
            // renewal may make it fresh again, but a lost one stays refused.
            if (!fresh(it->second, Clock::now())) return false;
            it->second.holders |= holder;
            return true;
        }
    }
    // Taken before the statement, so its running time counts against the lease: if the claim takes
    // 3 s, those 3 s are already used up here, and this side stops no later than the database's
    // count allows.
    const auto began = Clock::now();
    auto claimed = db_.claimMailbox(userID, options_.owner, options_.length);
    if (!claimed) {
        log::info("Worker [user {}]: {}", userID, claimed.error().message());
        return false;
    }
    if (!*claimed) return false;  // another instance works on it
    std::lock_guard lk(mu_);
    Lease& l = leases_[userID];
    if (l.holders == 0) l.confirmed = began;
    l.holders |= holder;
    return true;
}

void MailboxLeases::release(std::uint64_t userID, Holder holder) {
    std::lock_guard op(opMu_);
    bool free = false;
    {
        std::lock_guard lk(mu_);
        auto it = leases_.find(userID);
        if (it == leases_.end()) return;
        // Holders are bits, not a count: with Run and Idle both set (3), releasing Idle leaves 1
        // and the lease stays. Acquiring twice as Run needs one release.
        it->second.holders &= ~static_cast<unsigned>(holder);
        if (it->second.holders != 0) return;
        free = !it->second.lost;
        // Erased before the database statement, so held() is already false when another instance
        // can claim the mailbox. opMu_ keeps a new acquire here from claiming in between and
        // having its claim released.
        leases_.erase(it);
    }
    // The others may take it at once rather than after it runs out.
    if (free) {
        if (auto st = db_.releaseMailbox(userID, options_.owner); !st) {
            log::info("Worker [user {}]: {}", userID, st.error().message());
        }
    }
}

bool MailboxLeases::holds(std::uint64_t userID, Holder holder) const {
    std::lock_guard lk(mu_);
    auto it = leases_.find(userID);
    // Looks at the loss mark but not at the age, unlike held(): an overdue lease still has its
    // holder, but no mail may be touched under it.
    return it != leases_.end() && !it->second.lost && (it->second.holders & holder) != 0;
}

bool MailboxLeases::held(std::uint64_t userID) const {
    std::lock_guard lk(mu_);
    auto it = leases_.find(userID);
    return it != leases_.end() && fresh(it->second, Clock::now());
}

std::vector<std::uint64_t> MailboxLeases::heldBy(Holder holder) const {
    std::lock_guard lk(mu_);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, l] : leases_) {
        if (!l.lost && (l.holders & holder) != 0) ids.push_back(id);
    }
    return ids;
}

Result<bool> MailboxLeases::confirm(std::uint64_t userID) {
    {
        std::lock_guard lk(mu_);
        auto it = leases_.find(userID);
        if (it == leases_.end() || it->second.lost) return false;
    }
    const auto began = Clock::now();
    auto kept = db_.renewMailboxes(options_.owner, {userID}, options_.length);
    // The entry is left as it was: a failed statement does not show that the lease is gone, and
    // its age goes on counting.
    if (!kept) return fail(kept.error());
    const bool ours = std::find(kept->begin(), kept->end(), userID) != kept->end();
    bool lostNow = false;
    {
        std::lock_guard lk(mu_);
        auto it = leases_.find(userID);
        if (it == leases_.end()) return false;
        if (ours) {
            // The renewal thread may have noted a later start while this statement ran; the
            // maximum keeps the time from going backwards.
            it->second.confirmed = std::max(it->second.confirmed, began);
        } else if (!it->second.lost) {
            it->second.lost = lostNow = true;
        }
        if (it->second.lost) return false;
    }
    if (lostNow) {
        log::info("Worker [user {}]: lease lost to another instance", userID);
        if (options_.onLost) options_.onLost(userID);
    }
    return ours;
}

void MailboxLeases::renewLoop() {
    // A length under 3 ms would divide to 0 and make the loop spin without a wait.
    const auto every = std::max(options_.length / 3, std::chrono::milliseconds(1));
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait_for(lk, every, [&] { return stopping_; });
        if (stopping_) return;
        // renewOnce locks mu_ itself, and the mutex is not recursive.
        lk.unlock();
        renewOnce();
        lk.lock();
    }
}

void MailboxLeases::renewOnce() {
    // Checked first, because a renewal under an id that now belongs to another process would
    // extend that process's leases and look like success here.
    if (!keepOwner()) return;
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, l] : leases_) {
            if (!l.lost) ids.push_back(id);
        }
    }
    if (ids.empty()) return;
    const auto began = Clock::now();
    // One statement for all of them, however many.
    auto kept = db_.renewMailboxes(options_.owner, ids, options_.length);
    std::vector<std::uint64_t> lost;
    if (!kept) {
        log::info("Worker: {}", kept.error().message());
        // Unconfirmed for too long: another instance may have it by now, so
        // its idle session ends too, as the runs do (held() is false).
        {
            std::lock_guard lk(mu_);
            const auto now = Clock::now();
            for (auto& [id, l] : leases_) {
                // At a length of 60 s, a lease confirmed at 0 s survives a failed renewal at 20 s,
                // but one that fails just past 40 s gives it up.
                if (!l.lost && !fresh(l, now)) {
                    l.lost = true;
                    lost.push_back(id);
                }
            }
        }
        // Called after mu_ is let go, so that onLost may call back into this object, for example
        // to release its holder.
        for (auto id : lost) {
            log::info("Worker [user {}]: lease given up: not renewed in time", id);
            if (options_.onLost) options_.onLost(id);
        }
        return;
    }
    {
        std::lock_guard lk(mu_);
        std::size_t k = 0;
        // Both lists in ascending order let one cursor walk them together. For ids 3, 5, 9 and
        // kept 3, 9: 3 matches, at 5 the cursor stands on 9, so 5 is lost, then 9 matches.
        std::sort(kept->begin(), kept->end());
        for (auto id : ids) {  // ids are in order, as the map keeps them
            while (k < kept->size() && (*kept)[k] < id) ++k;
            auto it = leases_.find(id);
            // Its last holder let go while the statement ran: there is nothing to confirm or lose.
            if (it == leases_.end()) continue;
            if (k < kept->size() && (*kept)[k] == id) {
                it->second.confirmed = began;
            } else if (!it->second.lost) {
                it->second.lost = true;
                lost.push_back(id);
            }
        }
    }
    for (auto id : lost) {
        log::info("Worker [user {}]: lease lost to another instance", id);
        if (options_.onLost) options_.onLost(id);
    }
}

bool MailboxLeases::keepOwner() {
    auto kept = db_.keepInstanceID(options_.owner);
    if (!kept) {
        // The database is away; the renewal below says what that costs.
        return true;
    }
    if (*kept) return true;
    // Another process has this id now and takes its leases as its own:
    // every mailbox is that one's, and this instance claims no more.
    std::vector<std::uint64_t> lost;
    {
        std::lock_guard lk(mu_);
        if (ownerTaken_) return false;
        // Set under the same lock as the loss marks and not reset, so from here on acquire refuses
        // every mailbox.
        ownerTaken_ = true;
        for (auto& [id, l] : leases_) {
            if (!l.lost) {
                l.lost = true;
                lost.push_back(id);
            }
        }
    }
    log::info("Worker: instance id {} was taken by another process while the database was away; "
              "this instance works on no mailbox until it is restarted",
              options_.owner);
    for (auto id : lost) {
        if (options_.onLost) options_.onLost(id);
    }
    return false;
}

MailboxLeases::Others MailboxLeases::others() const {
    Others out;
    // Also the answer when the lookup fails: nothing expired, and another look after one lease
    // length.
    out.lookAgainIn = options_.length;
    auto seen = db_.othersLeaseExpiries(options_.owner);
    if (!seen) {
        log::info("Worker: {}", seen.error().message());
        return out;
    }
    out.expired = std::move(seen->expired);
    // With a length of 60 s, a lease that runs out in 12 s gives 12.1 s, while one with 90 s left
    // is capped at 60 s, so leases claimed meanwhile are noticed too.
    if (seen->next) out.lookAgainIn = std::min(out.lookAgainIn, *seen->next + kPastExpiry);
    return out;
}

void MailboxLeases::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_ && !renewer_.joinable()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    // Joined before the leases are released, so no renewal can follow a release. onLost runs on
    // that thread and so must not call stop, as a thread cannot join itself.
    if (renewer_.joinable()) renewer_.join();
    decltype(leases_) left;
    {
        std::lock_guard lk(mu_);
        // Emptied first, so held() turns false before the database frees the mailboxes; a holder
        // that calls release later finds no entry and returns.
        left.swap(leases_);
    }
    for (const auto& [id, l] : left) {
        // A lost lease is no longer this instance's to release.
        if (l.lost) continue;
        if (auto st = db_.releaseMailbox(id, options_.owner); !st) {
            log::info("Worker [user {}]: {}", id, st.error().message());
        }
    }
}

}  // namespace quillet::worker
