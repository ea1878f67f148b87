// The web handlers wired as start-up wires them (router, logging and login
// middlewares, real database, session manager and auth service), with a
// counting stand-in for the worker and requests served in process.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "config/config.hpp"
#include "db/database.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "support/tempdir.hpp"
#include "web/handler.hpp"

namespace quillet::test {

inline constexpr const char* kSecret = "0123456789abcdef0123456789abcdef-web-tests";
// The random source below makes every login code this one.
inline constexpr const char* kCode = "777777";

// One browser: keeps the session cookie and the sign-in forms' pre-session
// cookie between requests.
struct Browser {
    std::string cookie;      // "quillet_session=..." or empty
    std::string preSession;  // "quillet_csrf=..." or empty
    std::string header() const;
};

struct Form {
    std::vector<std::pair<std::string, std::string>> fields;
    Form& add(std::string k, std::string v) {
        fields.emplace_back(std::move(k), std::move(v));
        return *this;
    }
    std::string urlencoded() const;
    // A multipart/form-data body with this boundary.
    std::string multipart(const std::string& boundary) const;
};

class WebFixture : public ::testing::Test {
protected:
    WebFixture();
    // The same on the SQLite file at path, or on PostgreSQL when url is set.
    WebFixture(const std::string& path, const std::string& url);

    // Serves one request through the router. The cookie of b is sent, and a
    // Set-Cookie answer updates it.
    http::Response get(const std::string& target, Browser* b = nullptr);
    http::Response post(const std::string& target, const std::string& body, const std::string& contentType,
                        Browser* b = nullptr);
    http::Response postForm(const std::string& target, const Form& f, Browser* b = nullptr);
    http::Response postMultipart(const std::string& target, const Form& f, Browser* b = nullptr);
    http::Response request(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& contentType, Browser* b);
    // The same, with the request's headers changed by edit first.
    http::Response request(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& contentType, Browser* b,
                           const std::function<void(http::Request&)>& edit);
    // The form token the browser's pages carry now (from GET /login).
    std::string tokenFor(Browser& b);
    // Posts carry the browser's form token unless they name one or this is off.
    bool autoToken_ = true;
    // A request object as the server builds it.
    static http::Request makeRequest(const std::string& method, const std::string& target, const std::string& body,
                                     const std::string& contentType, const std::string& cookie);

    // Rebuilds the auth service, handler and router with these options
    // (limits, allowed addresses); the random source stays the fixed one.
    // Codes are mailed to smtpPort on 127.0.0.1 (0: a port where nothing
    // listens, so every mail fails at once).
    void useAuthOptions(auth::AuthOptions opts, int smtpPort = 0);

    // Signs email in through the login and verify pages.
    Browser signIn(const std::string& email);
    // A browser holding a valid session for an address without a user row.
    Browser sessionFor(const std::string& email);
    db::User user(const std::string& email);

    TempDir dir_;
    config::Config cfg_;
    std::unique_ptr<db::Database> db_;
    std::shared_ptr<auth::SessionManager> sessions_;
    std::shared_ptr<auth::AuthService> auth_;
    std::atomic<int> processNowCalls_{0};
    std::unique_ptr<web::Handler> handler_;
    http::Router router_;
};

// Captures a standard stream (1 or 2) into a file while alive.
class FdCapture {
public:
    explicit FdCapture(int fd);
    ~FdCapture();
    std::string text();

private:
    int fd_;
    int saved_ = -1;
    std::string path_;
};

}  // namespace quillet::test
