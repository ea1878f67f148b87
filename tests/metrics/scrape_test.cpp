// A real Prometheus server scrapes the listener and stores what it read.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "metrics/listener.hpp"
#include "metrics/metrics.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet::metrics {
namespace {

using namespace std::chrono_literals;

// Runs the whole path from counter to stored sample: Metrics renders the text, the listener serves
// it, a Prometheus process scrapes it, and the test reads the values back through Prometheus's
// query API. The counters are set before the listener starts, so the first successful scrape
// already carries the final values. Locals are destroyed in reverse order, which ends Prometheus
// before its directory, the listener and the metrics it depends on.
TEST(PrometheusScrape, StoresTheCountersItRead) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/prometheus")) << "run scripts/setup-test";
    Metrics m;
    for (int i = 0; i < 3; ++i) m.loginCodeSent();
    m.messageProcessed("Finance", MessageOutcome::Moved);

    ListenerOptions opts;
    opts.address = "127.0.0.1:0";
    auto l = Listener::start(opts, [&m] { return m.exposition(); });
    ASSERT_TRUE(l) << l.error().message();

    test::TempDir dir;
    const int webPort = test::freePort();
    dir.write("prometheus.yml", "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
                                "scrape_configs:\n"
                                "  - job_name: quillet\n"
                                "    static_configs: [{targets: [\"127.0.0.1:" +
                                    std::to_string((*l)->port()) + "\"]}]\n");
    // Configuration, data and log all sit in the temporary directory, and the log is what the
    // failure messages below print.
    test::Process prom({"/usr/bin/prometheus", "--config.file=" + dir.file("prometheus.yml"),
                        "--storage.tsdb.path=" + dir.file("data"), "--web.listen-address=127.0.0.1:" +
                        std::to_string(webPort), "--log.level=warn"},
                       {}, dir.file("prometheus.log"));
    ASSERT_TRUE(test::waitForPort(webPort, 20s)) << test::readFile(dir.file("prometheus.log"));

    auto query = [webPort](const std::string& q) {
        auto r = http::test::fetch(webPort, "GET /api/v1/query?query=" + q +
                                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return r ? r->body : std::string();
    };
    std::string sent, moved;
    // An open port does not mean a scrape has happened yet, so the query is repeated, with up to
    // 80 pauses of 250 ms, about 20 s.
    for (int i = 0; i < 80; ++i) {
        sent = query("quillet_login_codes_sent_total");
        // A sample is returned as a pair of time and quoted value, so "3"] matches the value and
        // not digits within the time.
        if (sent.find("\"3\"]") != std::string::npos) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_NE(sent.find("\"job\":\"quillet\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("\"3\"]"), std::string::npos) << sent << test::readFile(dir.file("prometheus.log"));
    // The percent-encoded part is {folder="Finance",outcome="moved"}. One query is enough here,
    // since the scrape that brought the login counter brought this one too.
    moved = query("quillet_messages_processed_total%7Bfolder%3D%22Finance%22%2Coutcome%3D%22moved%22%7D");
    EXPECT_NE(moved.find("\"1\"]"), std::string::npos) << moved;
    // The scrape itself was clean: up is 1 and nothing was dropped.
    EXPECT_NE(query("up").find("\"1\"]"), std::string::npos);
    EXPECT_NE(query("scrape_samples_scraped").find("\"result\":[{"), std::string::npos);
}

}  // namespace
}  // namespace quillet::metrics
