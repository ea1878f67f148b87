// Request router: exact and prefix routes tried in registration order,
// per-route methods, canonical-path redirects and middlewares.
//
// Routes and middlewares are set up before serving starts and never change
// afterwards; serve() may then be called from many threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/message.hpp"

namespace quillet::http {

using Handler = std::function<void(const Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;
// Whether handling a request never blocks (see Server). A route's handler
// runs on the server's handler pool unless its predicate says the request
// at hand needs nothing that waits (database, bcrypt, mail and other
// network calls): then it runs right on the I/O thread, and so does every
// middleware, which must be as quick for such requests.
using NonBlocking = std::function<bool(const Request&)>;

class Router {
public:
    // A route that matches only this decoded path. Empty methods = any;
    // methods compare exactly ("GET" does not admit "HEAD"). One path may
    // have several routes, one per set of methods (say GET apart from POST).
    // nonBlockingWhen, if given, tells which requests of the route never block.
    void handle(std::string path, std::vector<std::string> methods, Handler h, NonBlocking nonBlockingWhen = {});
    // A route that matches every path starting with prefix ("/static/").
    void handlePrefix(std::string prefix, std::vector<std::string> methods, Handler h,
                      NonBlocking nonBlockingWhen = {});
    // The middleware installed first is the outermost. Middlewares wrap
    // routed requests only: 301, 404 and 405 answers pass none.
    void use(Middleware m);

    void serve(const Request& req, Response& res) const;
    // True when serve() would answer req without blocking: a redirect to the
    // canonical path, a 404 or 405, or a route whose predicate says so.
    bool isNonBlocking(const Request& req) const;

    // The router as a handler for the server. The router must outlive it.
    Handler handler() const {
        return [this](const Request& req, Response& res) { serve(req, res); };
    }
    NonBlocking nonBlocking() const {
        return [this](const Request& req) { return isNonBlocking(req); };
    }

private:
    struct Route {
        std::string path;
        bool prefix = false;
        std::vector<std::string> methods;
        Handler handler;
        NonBlocking nonBlockingWhen;  // empty: always on the pool
        Handler wrapped;  // handler inside every middleware, built as they are added
    };
    // The route for req, or nullptr; pathMatched tells whether some route
    // has its path but none its method.
    const Route* match(const Request& req, bool& pathMatched) const;
    void add(Route r);

    std::vector<Route> routes_;            // in registration order
    std::vector<Middleware> middlewares_;  // outermost first
};

}  // namespace quillet::http
