// /healthz through the router: public, and the worker counts as stalled
// once no cycle has finished for three periods.
#include <gtest/gtest.h>

#include "web_fixture.hpp"

namespace quillet::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Each case hands the handler a fixed set of worker times in place of a real worker and asks
// /healthz once through a router built for that case. The table test checks status and body
// together against those times; the second test uses the fixture's own routes to check the full
// answer and the refusal of POST.
class HealthPage : public WebFixture {
protected:
    http::Response healthWith(web::WorkerCycles cycles) {
        web::HandlerOptions opts;
        opts.workerCycles = [cycles] { return cycles; };
        auto h = web::NewHandler(*auth_, *db_, cfg_, [] {}, opts);
        if (!h) throw std::runtime_error(h.error().message());
        http::Router router;
        (*h)->RegisterRoutes(router);
        router.use(web::authMiddleware(*auth_));
        http::Response w;
        router.handler()(makeRequest("GET", "/healthz", "", "", ""), w);
        return w;
    }
};

// Stalled is decided on the steady clock: the wall-clock times only show.
TEST_F(HealthPage, WorkerStateFromItsCycleTimes) {
    const auto now = Clock::now();
    const auto mono = std::chrono::steady_clock::now();
    using Steady = std::optional<std::chrono::steady_clock::time_point>;
    struct Case {
        const char* name;
        web::WorkerCycles cycles;
        int status;
        const char* worker;
    };
    const Case cases[] = {
        {"recent cycle", {now - 1h, now - 10min, 5min, mono - 1h, mono - 10min}, 200, "ok"},
        {"first cycle still running", {now - 1min, std::nullopt, 5min, mono - 1min, Steady()}, 200, "ok"},
        {"three periods without a cycle", {now - 1h, now - 16min, 5min, mono - 1h, mono - 16min}, 503, "stalled"},
        {"no cycle since a start long ago", {now - 20min, std::nullopt, 5min, mono - 20min, Steady()}, 503, "stalled"},
        {"never started", {std::nullopt, std::nullopt, 5min, Steady(), Steady()}, 503, "stalled"},
        // The wall clock stepped an hour ahead since the last cycle, which
        // ended a minute ago by the steady clock.
        {"wall clock stepped forward", {now - 2h, now - 61min, 5min, mono - 2h, mono - 1min}, 200, "ok"},
        {"wall clock stepped back", {now + 2h, now + 50min, 5min, mono - 2h, mono - 16min}, 503, "stalled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response w = healthWith(c.cycles);
        EXPECT_EQ(w.status, c.status) << w.body;
        EXPECT_NE(w.body.find(std::string("\"database\":\"ok\",\"worker\":\"") + c.worker + "\""), std::string::npos)
            << w.body;
        if (c.status == 503) {
            EXPECT_NE(w.body.find("\"reason\":\"worker stalled"), std::string::npos) << w.body;
        }
    }
}

TEST_F(HealthPage, PublicAndOnlyForGet) {
    auto w = get("/healthz");
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, "{\"status\":\"ok\",\"database\":\"ok\",\"worker\":\"ok\",\"last_cycle\":null}\n");
    EXPECT_EQ(post("/healthz", "", "").status, 405);
}

}  // namespace
}  // namespace quillet::test
