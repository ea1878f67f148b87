/*
 * Picks the handler for a request by scanning the routes in the order they were added, and answers
 * 301, 404 or 405 itself when none is to run. Adding a route or a middleware prepares the wrapped
 * handlers ahead of time, so serving only reads the tables and takes no lock. The non-blocking
 * check repeats the path test and route search of serving; the two must stay in step, or a
 * blocking handler could end up on an I/O thread.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/url.hpp"

namespace quillet::http {

namespace {

bool matchesPath(std::string_view routePath, bool prefix, std::string_view path) {
    return prefix ? path.starts_with(routePath) : path == routePath;
}

// "*" (OPTIONS *) names no resource here; it falls through to 404.
bool canonical(const std::string& path) { return path == "*" || cleanPath(path) == path; }

}  // namespace

void Router::add(Route r) {
    // The chain is built once here, not for every request.
    r.wrapped = r.handler;
    // Going backwards leaves the first installed outermost: with A and then B installed, the
    // result is A(B(handler)).
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) r.wrapped = (*it)(std::move(r.wrapped));
    routes_.push_back(std::move(r));
}

void Router::handle(std::string path, std::vector<std::string> methods, Handler h, NonBlocking nonBlockingWhen) {
    add(Route{std::move(path), false, std::move(methods), std::move(h), std::move(nonBlockingWhen), {}});
}

void Router::handlePrefix(std::string prefix, std::vector<std::string> methods, Handler h,
                          NonBlocking nonBlockingWhen) {
    add(Route{std::move(prefix), true, std::move(methods), std::move(h), std::move(nonBlockingWhen), {}});
}

void Router::use(Middleware m) {
    middlewares_.push_back(std::move(m));
    // A new middleware is the innermost: it wraps each route's own handler
    // inside the ones installed before it.
    for (Route& r : routes_) {
        // Starts again from the bare handler; wrapping the old chain would run the earlier
        // middlewares twice.
        r.wrapped = r.handler;
        for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) r.wrapped = (*it)(std::move(r.wrapped));
    }
}

const Router::Route* Router::match(const Request& req, bool& pathMatched) const {
    pathMatched = false;
    for (const Route& r : routes_) {
        if (!matchesPath(r.path, r.prefix, req.path)) continue;
        // A wrong method does not end the search: a later route may match the same path and accept
        // it.
        pathMatched = true;
        if (r.methods.empty() || std::find(r.methods.begin(), r.methods.end(), req.method) != r.methods.end()) {
            return &r;
        }
    }
    return nullptr;
}

bool Router::isNonBlocking(const Request& req) const {
    if (!canonical(req.path)) return true;
    bool pathMatched = false;
    const Route* found = match(req, pathMatched);
    return found == nullptr || (found->nonBlockingWhen && found->nonBlockingWhen(req));
}

void Router::serve(const Request& req, Response& res) const {
    if (req.path != "*") {
        std::string clean = cleanPath(req.path);
        if (clean != req.path) {
            // The cleaned path is decoded text, so it is escaped again for the header; the query
            // was kept as sent and is appended unchanged.
            std::string location = pathEscape(clean);
            if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
            res.status = 301;
            res.headers.set("Location", std::move(location));
            res.body.clear();
            return;
        }
    }

    bool pathMatched = false;
    const Route* found = match(req, pathMatched);
    if (found == nullptr) {
        if (pathMatched) {
            res.status = 405;
            res.body.clear();
            // Allow lists what the first matching routes accept, as HTTP asks of a 405.
            std::vector<std::string> allowed;
            // A route with empty methods cannot match here, since match() would have returned it.
            // Routes for GET and then for POST and GET give "GET, POST".
            for (const Route& r : routes_) {
                if (!matchesPath(r.path, r.prefix, req.path)) continue;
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
    found->wrapped(req, res);
}

}  // namespace quillet::http
