// Runs the engine HTTP server alone, serving a web folder, for benchmarks that load it from other
// processes. No service is wired: the static files and the always-present export paths answer.
//
//   tazu-engine-serve -httpPort N -webRoot DIR [-logDir DIR]
//
// Prints "listening <port>" once the listener is ready (or "failed <state>" and exits with 1), then
// serves until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "../ToolProcess.hpp"
#include "app/AppLog.hpp"
#include "app/export/ExportService.hpp"
#include "app/http/EngineServer.hpp"

using namespace tazu;

int main(int argc, char** argv)
{
    auto parsed = tool::readArguments(argc, argv, "tazu-engine-serve -httpPort N -webRoot DIR [-logDir DIR]");
    if (!parsed) {
        return 2;
    }
    auto& args = *parsed;
    if (!args.count("webRoot")) {
        std::cerr << "tazu-engine-serve: -webRoot is required\n";
        return 2;
    }
    tool::installStopSignals();

    auto scratch = std::filesystem::temp_directory_path() / ("tazu-engine-serve-" + std::to_string(::getpid()));
    if (args.count("logDir")) {
        AppLog::setShared(std::make_shared<AppLog>(args["logDir"]));
    }
    AppConfig config;
    config.httpPort = args.count("httpPort") ? static_cast<std::uint16_t>(std::stoul(args["httpPort"])) : 0;
    config.exportDir = scratch / "exports";
    config.workDir = scratch / "work";

    int status = 0;
    {
        auto exportService = std::make_shared<ExportService>(config);
        auto server = std::make_shared<EngineServer>(config, args["webRoot"], exportService);
        server->listen(0);
        while (!tool::stopRequested && server->listeningPort() == 0 && !server->state().starts_with("FAILED")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (server->listeningPort() != 0) {
            std::cout << "listening " << server->listeningPort() << std::endl;
            while (!tool::stopRequested) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } else if (!tool::stopRequested) {
            std::cout << "failed " << server->state() << std::endl;
            status = 1;
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}
