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

TEST_F(HealthPage, WorkerStateFromItsCycleTimes) {
    const auto now = Clock::now();
    struct Case {
        const char* name;
        web::WorkerCycles cycles;
        int status;
        const char* worker;
    };
    // With a period of 5 minutes the limit is 15: a cycle finished 10 minutes ago passes, one
    // finished 16 minutes ago does not. Until a first cycle has finished, the start time is
    // measured instead, so 1 minute passes and 20 do not.
    const Case cases[] = {
        {"recent cycle", {now - 1h, now - 10min, 5min}, 200, "ok"},
        {"first cycle still running", {now - 1min, std::nullopt, 5min}, 200, "ok"},
        {"three periods without a cycle", {now - 1h, now - 16min, 5min}, 503, "stalled"},
        {"no cycle since a start long ago", {now - 20min, std::nullopt, 5min}, 503, "stalled"},
        {"never started", {std::nullopt, std::nullopt, 5min}, 503, "stalled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        http::Response w = healthWith(c.cycles);
        EXPECT_EQ(w.status, c.status) << w.body;
        // The database reads ok in every row, so a 503 here comes from the worker alone.
        EXPECT_NE(w.body.find(std::string("\"database\":\"ok\",\"worker\":\"") + c.worker + "\""), std::string::npos)
            << w.body;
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
