#pragma once
// A real engine server on a free loopback port over a temporary web folder, with a log of its own,
// started and stopped by each test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/AppLog.hpp"
#include "app/export/ExportService.hpp"
#include "app/http/EngineServer.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "support/Files.hpp"
#include "support/RawHTTPClient.hpp"

namespace tazu::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pumps the main queue until the condition holds or the time is up.
template <typename F> bool pumpUntil(F&& done, std::chrono::milliseconds limit = 5000ms)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        MainQueue::iterate(5ms);
    }
    return done();
}

// Runs a client exchange on another thread while this (main) thread serves the main queue, for
// routes that wait for the main queue.
template <typename F> auto whilePumping(F&& exchange) -> decltype(exchange())
{
    auto result = std::async(std::launch::async, std::forward<F>(exchange));
    pumpUntil([&] { return result.wait_for(0ms) == std::future_status::ready; }, 10000ms);
    return result.get();
}

class EngineServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainQueue::adoptCurrentThread();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        base =
            fs::temp_directory_path() / ("tazu-http-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(base);
        root = base / "web";
        fs::create_directories(root);
        log = std::make_shared<AppLog>(base / "logs");
        AppLog::setShared(log);
        config.httpPort = 0;
        config.exportDir = base / "exports";
        config.workDir = base / "work";
    }

    void TearDown() override
    {
        server.reset();
        AppLog::setShared(nullptr);
        log->flush();
        fs::remove_all(base);
    }

    // Builds the server on the configuration, without listening yet.
    void build()
    {
        exportService = std::make_shared<ExportService>(config);
        server = std::make_shared<EngineServer>(config, root, exportService);
    }

    // Builds the server; `wire` sets the router's services and hooks before it listens.
    void start(const std::function<void(EngineRouter&)>& wire = {})
    {
        build();
        if (headDeadline) {
            server->setRequestHeadDeadline(*headDeadline);
        }
        if (wire) {
            wire(server->router());
        }
        server->listen(0);
        auto end = std::chrono::steady_clock::now() + 5s;
        while (server->listeningPort() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_NE(server->listeningPort(), 0);
        port = server->listeningPort();
    }

    std::optional<RawReply> exchange(const std::string& request, const char* from = nullptr, bool head = false)
    {
        RawHTTPClient client(port, from);
        client.send(request);
        return client.reply(head);
    }

    static std::string get(const std::string& target, const std::string& extra = "")
    {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
    }

    static std::string post(const std::string& target, const std::string& body, const std::string& method = "POST")
    {
        return method + " " + target +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::vector<std::string> logLines()
    {
        log->flush();
        std::vector<std::string> lines;
        std::istringstream in(readFile(log->url()));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line.substr(line.find(' ') + 1)); // without the time
        }
        return lines;
    }

    fs::path base;
    fs::path root;
    AppConfig config;
    std::shared_ptr<AppLog> log;
    std::shared_ptr<ExportService> exportService;
    std::shared_ptr<EngineServer> server;
    std::uint16_t port = 0;
    std::optional<std::chrono::milliseconds> headDeadline; // the server's own (10 s) when unset
};

} // namespace tazu::test
