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

class Router {
public:
    // A route that matches only this decoded path. Empty methods = any;
    // methods compare exactly ("GET" does not admit "HEAD").
    void handle(std::string path, std::vector<std::string> methods, Handler h);
    // A route that matches every path starting with prefix ("/static/").
    void handlePrefix(std::string prefix, std::vector<std::string> methods, Handler h);
    // The middleware installed first is the outermost. Middlewares wrap
    // routed requests only: 301, 404 and 405 answers pass none.
    void use(Middleware m);

    void serve(const Request& req, Response& res) const;

    // The router as a handler for the server. The router must outlive it.
    Handler handler() const {
        return [this](const Request& req, Response& res) { serve(req, res); };
    }

private:
    struct Route {
        std::string path;
        bool prefix = false;
        std::vector<std::string> methods;
        Handler handler;
    };
    std::vector<Route> routes_;            // in registration order
    std::vector<Middleware> middlewares_;  // outermost first
};

}  // namespace quillet::http
