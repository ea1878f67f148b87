#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/connection_registry.hpp"

namespace quillet::http::detail {
namespace {

using namespace std::chrono_literals;

struct FakeConn {
    std::string name;
};
using Registry = ConnectionRegistry<FakeConn>;
using Phase = Registry::Phase;
using Clock = Registry::Clock;

const Clock::time_point t0 = Clock::time_point() + 1h;

// Connections admitted one by one into a registry of three shards, each
// kept alive by the test and found again by its name.
class Connections {
public:
    explicit Connections(ConnectionLimits limits) : registry(limits, 3) {}

    // Admits name and returns the names it evicted; "refused" when it was not admitted.
    std::vector<std::string> admit(const std::string& name, const std::string& client, std::size_t shard = 0,
                                   Clock::time_point now = t0, bool bound = true) {
        std::vector<std::shared_ptr<FakeConn>> evicted;
        auto c = registry.admit(client, bound, shard, now, evicted, [&](Registry::Entry& e) {
            entries[name] = &e;
            return std::make_shared<FakeConn>(FakeConn{name});
        });
        std::vector<std::string> names;
        for (const auto& v : evicted) names.push_back(v->name);
        if (!c) return {"refused"};
        conns[name] = c;
        return names;
    }
    void phase(const std::string& name, Phase p, Clock::time_point since) { registry.setPhase(*entries.at(name), p, since); }
    // As a connection's destructor does it.
    void close(const std::string& name) {
        const std::uint64_t id = entries.at(name)->id;
        conns.erase(name);
        entries.erase(name);
        registry.remove(id);
    }

    Registry registry;
    std::map<std::string, Registry::Entry*> entries;
    std::map<std::string, std::shared_ptr<FakeConn>> conns;
};

struct Open {
    std::string name, client;
    std::size_t shard;
    Phase phase;
    std::chrono::milliseconds since;  // after t0: when it began to wait or to read
    bool bound = true;                // false: a trusted proxy's
};

struct Case {
    std::string name;
    ConnectionLimits limits;
    std::vector<Open> open;
    std::string client;  // the newcomer's
    bool bound;
    std::vector<std::string> want;  // evicted, or {"refused"}
};

// The newcomer comes at t0 + 10 s; a request still arriving after 500 ms
// is a slow one.
TEST(ConnectionRegistry, AdmissionAndWhomANewcomerReplaces) {
    const auto limits = [](std::size_t total, std::size_t perClient) {
        return ConnectionLimits{total, perClient, 500ms};
    };
    const std::vector<Case> cases = {
        {"under both bounds", limits(3, 2), {{"a", "c1", 0, Phase::Idle, 0ms}}, "c1", true, {}},
        {"no bounds", limits(0, 0),
         {{"a", "c1", 0, Phase::Busy, 0ms}, {"b", "c1", 1, Phase::Busy, 0ms}, {"c", "c1", 2, Phase::Busy, 0ms}},
         "c1", true, {}},
        {"per client: its own longest idle, not an older one of another client", limits(10, 2),
         {{"x", "c2", 0, Phase::Idle, 0ms}, {"a", "c1", 1, Phase::Idle, 200ms}, {"b", "c1", 2, Phase::Idle, 100ms}},
         "c1", true, {"b"}},
        {"per client: every one of its own busy", limits(10, 2),
         {{"a", "c1", 0, Phase::Busy, 0ms}, {"b", "c1", 1, Phase::Busy, 0ms}, {"x", "c2", 0, Phase::Idle, 0ms}},
         "c1", true, {"refused"}},
        {"per client: a slow sender of another client is not taken", limits(10, 1),
         {{"x", "c2", 1, Phase::Reading, 0ms}, {"a", "c1", 0, Phase::Idle, 100ms}}, "c1", true, {"a"}},
        {"in all: anybody's longest idle, over every shard", limits(3, 0),
         {{"a", "c1", 0, Phase::Idle, 300ms}, {"b", "c2", 1, Phase::Idle, 100ms}, {"c", "c3", 2, Phase::Idle, 200ms}},
         "c4", true, {"b"}},
        {"in all: every connection busy", limits(2, 0),
         {{"a", "c1", 0, Phase::Busy, 0ms}, {"b", "c2", 1, Phase::Busy, 0ms}}, "c3", true, {"refused"}},
        {"a slow sender before any idle one", limits(2, 0),
         {{"a", "c1", 0, Phase::Idle, 0ms}, {"b", "c2", 1, Phase::Reading, 1000ms}}, "c3", true, {"b"}},
        {"the slowest of the slow senders", limits(3, 0),
         {{"a", "c1", 0, Phase::Reading, 3000ms}, {"b", "c2", 1, Phase::Reading, 2000ms},
          {"c", "c3", 2, Phase::Idle, 0ms}},
         "c4", true, {"b"}},
        {"a request just begun keeps its place", limits(2, 0),
         {{"a", "c1", 0, Phase::Idle, 5000ms}, {"b", "c2", 1, Phase::Reading, 9800ms}}, "c3", true, {"a"}},
        {"only a request just begun: refused", limits(1, 0), {{"b", "c2", 1, Phase::Reading, 9800ms}}, "c3", true,
         {"refused"}},
        {"per client, slow sender of its own first", limits(10, 2),
         {{"a", "c1", 0, Phase::Idle, 0ms}, {"b", "c1", 2, Phase::Reading, 4000ms}}, "c1", true, {"b"}},
        {"a trusted proxy has no per-client bound", limits(10, 1), {{"p1", "proxy", 0, Phase::Busy, 0ms, false}},
         "proxy", false, {}},
        {"a trusted proxy counts in all", limits(2, 1),
         {{"p1", "proxy", 0, Phase::Idle, 100ms, false}, {"a", "c1", 1, Phase::Busy, 0ms}}, "proxy", false,
         {"p1"}},
    };
    for (const Case& c : cases) {
        Connections conns(c.limits);
        for (const Open& o : c.open) {
            ASSERT_EQ(conns.admit(o.name, o.client, o.shard, t0, o.bound), std::vector<std::string>{}) << c.name;
            conns.phase(o.name, o.phase, t0 + o.since);
        }
        EXPECT_EQ(conns.admit("new", c.client, 0, t0 + 10s, c.bound), c.want) << c.name;
    }
}

// An evicted connection gives its places up at once and is not chosen
// again; a closed one gives back what it still held; the registry empties.
TEST(ConnectionRegistry, EvictedAndClosedConnectionsGiveTheirPlacesBack) {
    Connections conns({.maxConnections = 2, .maxPerClient = 0, .slowReaderAfter = 500ms});
    ASSERT_TRUE(conns.admit("a", "c1").empty());
    ASSERT_TRUE(conns.admit("b", "c2", 1).empty());
    conns.phase("a", Phase::Idle, t0 + 1s);
    conns.phase("b", Phase::Idle, t0 + 2s);
    EXPECT_EQ(conns.admit("c", "c3", 2, t0 + 3s), std::vector<std::string>{"a"});
    EXPECT_EQ(conns.registry.counted(), 2u);
    // a has not closed yet and waits again: it is no longer a candidate.
    conns.phase("a", Phase::Idle, t0);
    conns.phase("c", Phase::Idle, t0 + 4s);
    EXPECT_EQ(conns.admit("d", "c4", 0, t0 + 5s), std::vector<std::string>{"b"});
    EXPECT_EQ(conns.registry.live().size(), 4u);  // the evicted ones until they close

    conns.close("a");  // evicted already: nothing more to give back
    EXPECT_EQ(conns.registry.counted(), 2u);
    conns.close("c");  // held a place
    EXPECT_EQ(conns.registry.counted(), 1u);
    EXPECT_TRUE(conns.admit("e", "c5", 1, t0 + 6s).empty());

    // Out of descriptors: the longest idle of anybody's; none waits, none.
    conns.phase("d", Phase::Idle, t0 + 7s);
    conns.phase("e", Phase::Busy, t0 + 7s);
    auto victim = conns.registry.evictOne(t0 + 8s);
    ASSERT_TRUE(victim);
    EXPECT_EQ(victim->name, "d");
    EXPECT_EQ(conns.registry.evictOne(t0 + 8s), nullptr);

    for (const std::string name : {"b", "d", "e"}) conns.close(name);
    EXPECT_EQ(conns.registry.counted(), 0u);
    EXPECT_EQ(conns.registry.waitUntilEmpty(Clock::now()), 0u);
}

// A client's count falls with each of its connections closed or evicted,
// so its bound holds again for the next newcomer.
TEST(ConnectionRegistry, PerClientCountFollowsItsConnections) {
    Connections conns({.maxConnections = 0, .maxPerClient = 2, .slowReaderAfter = 500ms});
    ASSERT_TRUE(conns.admit("a", "c1").empty());
    ASSERT_TRUE(conns.admit("b", "c1").empty());
    EXPECT_EQ(conns.admit("c", "c1"), std::vector<std::string>{"refused"});  // both busy
    conns.close("a");
    EXPECT_TRUE(conns.admit("c", "c1").empty());
    conns.phase("b", Phase::Idle, t0);
    EXPECT_EQ(conns.admit("d", "c1", 0, t0 + 1s), std::vector<std::string>{"b"});
    EXPECT_EQ(conns.admit("e", "c1", 0, t0 + 1s), std::vector<std::string>{"refused"});  // c, d busy
    EXPECT_TRUE(conns.admit("f", "c2").empty());
}

}  // namespace
}  // namespace quillet::http::detail
