#include "common/log.hpp"

#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quillet::log {
namespace {

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> instance = [] {
        auto l = std::make_shared<spdlog::logger>("quillet", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l->set_pattern("%Y/%m/%d %H:%M:%S %v");
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *instance;
}

}  // namespace

void write(std::string_view line) { logger().info("{}", line); }

void fatalLine(std::string_view line) {
    logger().info("{}", line);
    logger().flush();
    std::_Exit(1);
}

}  // namespace quillet::log
