/*
 * Stores at most one logged-in client per mailbox in a map behind one mutex. A run takes the
 * client out, which removes the entry, and keep puts it back with a new timestamp, so a client in
 * use is out of reach of expire and clear. Clients to be ended are moved out to the caller instead
 * of being destroyed here, so that closing them does not hold up other threads at the mutex.
 */
#include "worker/kept_sessions.hpp"

#include <algorithm>

namespace quillet::worker {

std::unique_ptr<imap::Client> KeptSessions::take(std::uint64_t userID, const imap::Config& config,
                                                 std::vector<std::unique_ptr<imap::Client>>& stale) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(userID);
    if (it == kept_.end()) return nullptr;
    std::unique_ptr<imap::Client> client = std::move(it->second.client);
    const bool same = it->second.config == config;
    // The entry goes whether or not the settings match: ownership has already moved out, and what
    // is left would hold a null client.
    kept_.erase(it);
    if (same) return client;
    // Saved settings that differ end the session.
    stale.push_back(std::move(client));
    return nullptr;
}

std::vector<std::unique_ptr<imap::Client>> KeptSessions::keep(std::uint64_t userID, imap::Config config,
                                                              std::unique_ptr<imap::Client> client) {
    std::vector<std::unique_ptr<imap::Client>> out;
    std::lock_guard lk(mu_);
    // The mailbox's own earlier session goes first, so replacing it frees its place and pushes out
    // no other mailbox's.
    if (auto it = kept_.find(userID); it != kept_.end()) {
        out.push_back(std::move(it->second.client));
        kept_.erase(it);
    }
    // With a bound of 0 the loop below would look for the oldest entry of an empty map and
    // dereference end(), so the client goes straight back for closing.
    if (bound_ == 0) {
        out.push_back(std::move(client));
        return out;
    }
    while (kept_.size() >= bound_) {
        auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUsed < b.second.lastUsed;
        });
        out.push_back(std::move(oldest->second.client));
        kept_.erase(oldest);
    }
    kept_.emplace(userID, Kept{std::move(config), std::move(client), Clock::now()});
    return out;
}

std::unique_ptr<imap::Client> KeptSessions::forget(std::uint64_t userID) {
    std::lock_guard lk(mu_);
    auto it = kept_.find(userID);
    if (it == kept_.end()) return nullptr;
    std::unique_ptr<imap::Client> client = std::move(it->second.client);
    kept_.erase(it);
    return client;
}

std::vector<std::unique_ptr<imap::Client>> KeptSessions::expire(Clock::time_point unusedSince) {
    std::vector<std::unique_ptr<imap::Client>> out;
    std::lock_guard lk(mu_);
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Strictly older: a session last used exactly at the limit stays.
        if (it->second.lastUsed < unusedSince) {
            out.push_back(std::move(it->second.client));
            it = kept_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

std::vector<std::unique_ptr<imap::Client>> KeptSessions::clear() {
    std::vector<std::unique_ptr<imap::Client>> out;
    std::lock_guard lk(mu_);
    for (auto& [id, k] : kept_) out.push_back(std::move(k.client));
    kept_.clear();
    return out;
}

std::size_t KeptSessions::size() const {
    std::lock_guard lk(mu_);
    return kept_.size();
}

}  // namespace quillet::worker
