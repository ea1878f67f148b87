// The .deb: what it installs, its maintainer scripts' first configuration,
// the unit checked by systemd-analyze, and the installed binary serving.
//
// The package is built from the tree's own (test) executable, without the
// library dependency scan and with light compression: the layout and the
// scripts are what is under test, and a second build would cost minutes.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::TempDir;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string replaceLine(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find("\n" + from + "\n");
    if (at == std::string::npos) throw std::runtime_error("line not found: " + from);
    return text.replace(at + 1, from.size(), to);
}

// The .deb built and unpacked once: each CTest case is a process of its
// own, so one flow keeps it to one package build.
struct Unpacked {
    TempDir dir;
    std::string deb;
    std::string root;

    fs::path installed(const std::string& rel) const { return fs::path(root) / rel; }
    // Runs the package's postinst as dpkg does for an install into root.
    int postinst(const std::string& oldVersion, std::string* out) const {
        std::vector<std::string> argv{"/usr/bin/env", "DPKG_ROOT=" + root, "/bin/sh",
                                      (dir.path() / "control" / "postinst").string(), "configure"};
        if (!oldVersion.empty()) argv.push_back(oldVersion);
        return test::run(argv, out);
    }
};

void buildAndUnpack(Unpacked& u) {
    std::string out;
    int rc = test::run({"cpack", "-G", "DEB", "--config", std::string(QUILLET_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                        (u.dir.path() / "out").string(), "-D", "CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF", "-D",
                        "CPACK_DEBIAN_COMPRESSION_TYPE=zstd", "-D", "CPACK_STRIP_FILES=OFF"},
                       &out);
    ASSERT_EQ(rc, 0) << out;
    for (const auto& e : fs::directory_iterator(u.dir.path() / "out")) {
        if (e.path().extension() == ".deb") u.deb = e.path().string();
    }
    ASSERT_FALSE(u.deb.empty()) << out;
    u.root = (u.dir.path() / "root").string();
    ASSERT_EQ(test::run({"dpkg-deb", "-x", u.deb, u.root}, &out), 0) << out;
    ASSERT_EQ(test::run({"dpkg-deb", "-e", u.deb, (u.dir.path() / "control").string()}, &out), 0) << out;
}

void checkLayout(const Unpacked& u) {
    for (const char* rel : {"opt/quillet/bin/quillet", "opt/quillet/bin/quillet-migrate",
                            "opt/quillet/web/templates/base.html", "opt/quillet/web/templates/settings.html",
                            "opt/quillet/web/static/style.css",
                            "opt/quillet/prompts/classify.txt", "opt/quillet/config.example.yaml",
                            "lib/systemd/system/quillet.service"}) {
        EXPECT_TRUE(fs::is_regular_file(u.installed(rel))) << rel;
    }
    EXPECT_NE(fs::status(u.installed("opt/quillet/bin/quillet")).permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // The configuration, with its secret, is made on the target machine.
    EXPECT_FALSE(fs::exists(u.installed("opt/quillet/bin/config.yaml")));
    EXPECT_FALSE(fs::exists(u.installed("etc/quillet")));
    std::string depends;
    test::run({"dpkg-deb", "-f", u.deb, "Depends"}, &depends);
    EXPECT_TRUE(contains(depends, "adduser")) << depends;
    // Opened at run time, not linked: named by hand, not found by dpkg-shlibdeps.
    for (const char* lib : {"libcurl3-gnutls", "libpq5", "libetpan20"}) EXPECT_TRUE(contains(depends, lib)) << depends;
    EXPECT_TRUE(contains(depends, "procps")) << depends;  // /bin/kill of ExecReload
}

void checkUnit(const Unpacked& u) {
    ASSERT_TRUE(fs::exists("/usr/bin/systemd-analyze")) << "run scripts/setup-test";
    // verify resolves the unit's dependencies (sysinit.target, ...) inside
    // the root it is given, so the scratch root gets the system's targets.
    for (const auto& e : fs::directory_iterator("/lib/systemd/system")) {
        if (e.path().extension() == ".target" && e.is_regular_file()) {
            fs::copy_file(e.path(), u.installed("lib/systemd/system") / e.path().filename(),
                          fs::copy_options::skip_existing);
        }
    }
    // ExecReload's kill comes from procps, which the package depends on.
    fs::create_directories(u.installed("bin"));
    fs::copy_file("/bin/kill", u.installed("bin/kill"), fs::copy_options::skip_existing);
    std::string out;
    int rc = test::run({"systemd-analyze", "verify", "--root=" + u.root, "quillet.service"}, &out);
    EXPECT_EQ(rc, 0) << out;
    // Unknown keys and bad values are only warnings: none may be printed.
    EXPECT_EQ(out, "");
    std::string unit = test::readFile(u.installed("lib/systemd/system/quillet.service").string());
    for (const char* line :
         {"User=quillet", "WorkingDirectory=/opt/quillet", "ExecStart=/opt/quillet/bin/quillet", "StateDirectory=quillet",
          "ProtectSystem=strict", "ProtectHome=yes", "NoNewPrivileges=yes", "PrivateTmp=yes",
          "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "LimitNOFILE=65536", "Restart=on-failure",
          "ExecReload=/bin/kill -HUP $MAINPID", "EnvironmentFile=-/etc/quillet/environment"}) {
        EXPECT_TRUE(contains(unit, std::string("\n") + line + "\n")) << line;
    }
}

void checkFirstConfig(const Unpacked& u) {
    const fs::path config = u.installed("etc/quillet/config.yaml");
    std::string out;
    ASSERT_EQ(u.postinst("", &out), 0) << out;
    ASSERT_TRUE(fs::exists(config)) << out;
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string first = test::readFile(config.string());
    EXPECT_TRUE(std::regex_search(first, std::regex("\n  session_secret: \"[A-Za-z0-9+/=]{64}\"\n"))) << first;
    EXPECT_TRUE(contains(first, "\n  path: /var/lib/quillet/quillet.db\n")) << first;

    // An upgrade keeps the file; a fresh install gets another secret.
    ASSERT_EQ(u.postinst("0.0.9", &out), 0) << out;
    EXPECT_EQ(test::readFile(config.string()), first);
    fs::remove(config);
    ASSERT_EQ(u.postinst("", &out), 0) << out;
    EXPECT_NE(test::readFile(config.string()), first);
    EXPECT_FALSE(fs::exists(u.installed("opt/quillet/bin/config.yaml")));

    // The unit's environment file says where a private CA may live.
    const std::string environment = test::readFile(u.installed("etc/quillet/environment").string());
    EXPECT_TRUE(contains(environment, "\n#SSL_CERT_FILE=/etc/quillet/ca.pem\n")) << environment;

    // An upgrade from a version that kept the file beside the executable
    // moves it, secret and mode unchanged.
    const fs::path old = u.installed("opt/quillet/bin/config.yaml");
    fs::rename(config, old);
    const std::string kept = test::readFile(old.string());
    ASSERT_EQ(u.postinst("0.0.9", &out), 0) << out;
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(test::readFile(config.string()), kept);
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

void checkServing(const Unpacked& u) {
    // The installed executable finds /etc/quillet/config.yaml of its root
    // (the scratch root here): there is no other.
    const fs::path config = u.installed("etc/quillet/config.yaml");
    ASSERT_FALSE(fs::exists(u.installed("opt/quillet/bin/config.yaml")));

    // The real SMTP peer, so the mailer's settings are complete.
    TempDir peers;
    const int smtpPort = test::freePort();
    Process smtp({test::kPython, std::string(QUILLET_FIXTURES_DIR) + "/smtp_server.py", "--port",
                  std::to_string(smtpPort), "--maildir", peers.file("mail"), "--user", "mailer@quillet.test",
                  "--password", "pw"},
                 {}, peers.file("smtp.log"));
    ASSERT_TRUE(test::waitForPort(smtpPort, 10s)) << test::readFile(peers.file("smtp.log"));

    // The written configuration, pointed at the test's ports and folder.
    const int port = test::freePort();
    const int metricsPort = test::freePort();
    std::string text = test::readFile(config.string());
    text = replaceLine(text, "  port: 8080", "  port: " + std::to_string(port));
    text = replaceLine(text, "  path: /var/lib/quillet/quillet.db", "  path: " + peers.file("quillet.db"));
    text = replaceLine(text, "  host: smtp.example.com", "  host: 127.0.0.1");
    text = replaceLine(text, "  port: 587", "  port: " + std::to_string(smtpPort));
    text = replaceLine(text, "  username: quillet@example.com", "  username: mailer@quillet.test");
    text = replaceLine(text, "  password: \"\"", "  password: pw");
    text = std::regex_replace(text, std::regex("\n  listen: \"\"[^\n]*"),
                              "\n  listen: 127.0.0.1:" + std::to_string(metricsPort));
    {
        std::FILE* f = std::fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }

    // As the unit runs it: from the prefix, which holds web/ and prompts/.
    Process app({"/bin/sh", "-c", "cd " + u.installed("opt/quillet").string() + " && exec ./bin/quillet"}, {},
                peers.file("quillet.log"));
    ASSERT_TRUE(test::waitForPort(port, 20s)) << test::readFile(peers.file("quillet.log"));
    auto get = [](int p, const std::string& path) {
        return http::test::fetch(p, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    };
    auto health = get(port, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200) << health->body << test::readFile(peers.file("quillet.log"));
    EXPECT_TRUE(contains(health->body, "\"status\":\"ok\"")) << health->body;
    auto login = get(port, "/login");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200);
    EXPECT_TRUE(contains(login->body, "<form")) << login->body;
    auto metrics = get(metricsPort, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_TRUE(contains(metrics->body, "quillet_http_requests_total{route=\"/healthz\",status=\"200\"} 1\n"))
        << metrics->body;

    EXPECT_EQ(app.stop(20s), 0);
    const std::string log = test::readFile(peers.file("quillet.log"));
    EXPECT_FALSE(contains(log, "Warning: SMTP configuration incomplete")) << log;
    EXPECT_FALSE(contains(log, "Falling back to placeholder classifier")) << log;  // the prompt was found
}

TEST(Package, BuiltInstalledIntoAScratchRootVerifiedAndServing) {
    Unpacked u;
    ASSERT_NO_FATAL_FAILURE(buildAndUnpack(u));
    {
        SCOPED_TRACE("layout");
        checkLayout(u);
    }
    {
        SCOPED_TRACE("unit");
        checkUnit(u);
    }
    {
        SCOPED_TRACE("first configuration");
        ASSERT_NO_FATAL_FAILURE(checkFirstConfig(u));
    }
    SCOPED_TRACE("serving");
    checkServing(u);
}

}  // namespace
}  // namespace quillet
