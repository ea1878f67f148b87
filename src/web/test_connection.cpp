// The connection test: one IMAP login and logout with the settings page's
// fields, answered as a small JSON object. Nothing is stored.
#include <cstdio>

#include <fmt/format.h>

#include "common/text.hpp"
#include "http/url.hpp"
#include "web/handler.hpp"

namespace quillet::web {
namespace {

std::string first(const http::FormValues& f, const std::string& name) {
    auto it = f.find(name);
    return it == f.end() || it->second.empty() ? std::string() : it->second.front();
}

void answer(http::Response& w, const std::optional<std::string>& error, bool success) {
    w.status = 200;
    w.body = connectionTestAnswer(error, success);
}

// Diagnostic lines go to standard output as whole lines, without a date.
void diag(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::string connectionTestAnswer(const std::optional<std::string>& error, bool success) {
    std::string out = "{\"error\":";
    if (error) {
        appendJsonString(out, *error);
    } else {
        out += "null";
    }
    out += success ? ",\"success\":true}\n" : ",\"success\":false}\n";
    return out;
}

void Handler::TestConnectionHandler(const http::Request& r, http::Response& w) {
    w.headers.set("Content-Type", "application/json");

    auto email = sessions().GetUserEmail(r);
    if (!email) {
        answer(w, "Not authenticated", false);
        return;
    }
    diag(fmt::format("TestConnection Content-Type: {}\n", quote(r.headers.get("Content-Type").value_or(""))));

    auto form = http::parseMultipartForm(r);
    if (!form) {
        diag(fmt::format("TestConnection ParseMultipartForm ERROR: {}\n", form.error().message()));
        answer(w, "Invalid form data: " + form.error().message(), false);
        return;
    }
    std::string keys = "TestConnection MultipartForm keys: ";
    for (const auto& [name, values] : *form) {
        if (name == "imap_pass") continue;
        keys += fmt::format("{}={} ", name, quote(values.empty() ? std::string() : values.front()));
    }
    diag(keys + "\n");

    std::string host = first(*form, "imap_host");
    std::int64_t port = parseInt(first(*form, "imap_port"), 993);
    std::string user = first(*form, "imap_user");
    std::string username = first(*form, "imap_username");
    std::string pass = first(*form, "imap_pass");
    bool tls = first(*form, "imap_tls") == "on";
    std::string login = username.empty() ? user : username;

    // An empty password field tests the stored one, as a save would keep it.
    if (pass.empty()) {
        if (auto u = db_.GetUserByEmail(*email)) {
            if (auto stored = db_.GetMailboxSettings(u->ID)) {
                pass = stored->IMAPPassEncrypted;
                if (username.empty() && !stored->IMAPUsername.empty()) login = stored->IMAPUsername;
            }
        }
    }
    const bool havePass = !pass.empty();
    diag(fmt::format("TestConnection: host={} port={} user={} username={} login={} pass={} tls={}\n", quote(host),
                     port, quote(user), quote(username), quote(login), havePass, tls));

    if (host.empty() || login.empty() || !havePass) {
        answer(w,
               fmt::format("IMAP host, user, and password are required. Got host={} user={} pass={}", quote(host),
                           quote(login), havePass),
               false);
        return;
    }

    auto client = imap::NewClient(imap::Config{host, port, login, pass, tls, {}}, options_.imapTimeouts);
    if (auto connected = client->Connect(); !connected) {
        answer(w, connected.error().message(), false);
        return;
    }
    (void)client->Close();
    answer(w, std::nullopt, true);
}

}  // namespace quillet::web
