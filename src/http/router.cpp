#include "http/router.hpp"

#include <algorithm>

#include "http/url.hpp"

namespace quillet::http {

void Router::handle(std::string path, std::vector<std::string> methods, Handler h) {
    routes_.push_back(Route{std::move(path), false, std::move(methods), std::move(h)});
}

void Router::handlePrefix(std::string prefix, std::vector<std::string> methods, Handler h) {
    routes_.push_back(Route{std::move(prefix), true, std::move(methods), std::move(h)});
}

void Router::use(Middleware m) { middlewares_.push_back(std::move(m)); }

void Router::serve(const Request& req, Response& res) const {
    // "*" (OPTIONS *) names no resource here; it falls through to 404.
    if (req.path != "*") {
        std::string clean = cleanPath(req.path);
        if (clean != req.path) {
            std::string location = pathEscape(clean);
            if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
            res.status = 301;
            res.headers.set("Location", std::move(location));
            res.body.clear();
            return;
        }
    }

    bool pathMatched = false;
    const Route* found = nullptr;
    for (const Route& r : routes_) {
        bool match = r.prefix ? req.path.starts_with(r.path) : req.path == r.path;
        if (!match) continue;
        pathMatched = true;
        if (r.methods.empty() ||
            std::find(r.methods.begin(), r.methods.end(), req.method) != r.methods.end()) {
            found = &r;
            break;
        }
    }
    if (found == nullptr) {
        if (pathMatched) {
            res.status = 405;
            res.body.clear();
            // Allow lists what the first matching routes accept, as HTTP asks of a 405.
            std::vector<std::string> allowed;
            for (const Route& r : routes_) {
                bool match = r.prefix ? req.path.starts_with(r.path) : req.path == r.path;
                if (!match) continue;
                for (const auto& m : r.methods) {
                    if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
                }
            }
            std::string allow;
            for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
            res.headers.set("Allow", allow);
        } else {
            res.plainError(404, "404 page not found");
        }
        return;
    }

    if (middlewares_.empty()) {
        found->handler(req, res);
        return;
    }
    Handler h = found->handler;
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    h(req, res);
}

}  // namespace quillet::http
