// Runs the relay server alone, for tests and benchmarks that talk to it from other processes.
//
//   tazu-relay-host [-httpPort N] [-relayPort N] [-relayTLSPort N] [-oscPort N] [-oscMode M]
//              [-oscAllow LIST] [-requireRemotePairing true] [-requireEncryptedRemotes true] [-logDir DIR]
//
// The pairing token lives in memory only. Once the listeners have settled it prints "name <service
// name>", "token <token>",
// "ws <state>", "tls <state>", "osc <state>" and "ready". Then it reads commands from its input:
// "reset" (reset pairing; prints the new token), "state" (prints the four states and the counts).
// It stops at the end of its input or on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "../ToolProcess.hpp"
#include "app/AppLog.hpp"
#include "app/relay/RelayServer.hpp"
#include "platform/random/RandomBytes.hpp"
#include "tazu/kit/pairing/InMemorySecretBackend.hpp"

using namespace tazu;

namespace {

std::uint16_t port(const std::map<std::string, std::string>& args, const std::string& key, std::uint16_t fallback)
{
    auto it = args.find(key);
    return it == args.end() ? fallback : static_cast<std::uint16_t>(std::stoul(it->second));
}

void printStates(RelayServer& relay)
{
    std::cout << "ws " << relay.wsState() << "\n"
              << "tls " << relay.tlsState() << "\n"
              << "osc " << relay.oscState() << "\n"
              << "bonjour " << relay.bonjourState() << "\n";
    auto c = relay.counts();
    std::cout << "counts " << c.displays << " " << c.remotes << " " << c.crowd << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    auto parsed = tool::readArguments(argc, argv, "tazu-relay-host [-key value]...");
    if (!parsed) {
        return 2;
    }
    auto& args = *parsed;
    tool::installStopSignals();
    // Benchmarks open thousands of sockets to this host.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    if (args.count("logDir")) {
        AppLog::setShared(std::make_shared<AppLog>(args["logDir"]));
    }
    AppConfig config;
    config.httpPort = port(args, "httpPort", AppConfig::defaultHTTPPort);
    config.relayPort = port(args, "relayPort", AppConfig::defaultRelayPort);
    config.relayTLSPort = port(args, "relayTLSPort", 0);
    config.oscPort = port(args, "oscPort", 0);
    if (args.count("oscMode")) {
        config.oscMode = args["oscMode"];
    }
    if (args.count("oscAllow")) {
        config.oscAllow = args["oscAllow"];
    }
    config.requireRemotePairing = args["requireRemotePairing"] == "true";
    config.requireEncryptedRemotes = args["requireEncryptedRemotes"] == "true";

    auto vault = std::make_shared<PairingTokenVault>(std::make_shared<InMemorySecretBackend>(), fillRandom);
    auto relay = RelayServer::create(config, vault, Json::object());
    try {
        relay->listen(0);
    } catch (const std::exception& e) {
        std::cout << "failed " << e.what() << std::endl;
        return 1;
    }
    relay->startOSC();
    relay->startEncrypted(0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           (relay->wsState() == "starting" || relay->oscState() == "starting" || relay->tlsState() == "starting")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "name " << relay->serviceName() << "\n";
    std::cout << "token " << vault->token() << "\n";
    printStates(*relay);
    std::cout << "ready" << std::endl;

    std::string line;
    while (!tool::stopRequested) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) {
            continue;
        }
        if (!std::getline(std::cin, line)) {
            break;
        }
        if (line == "reset") {
            std::cout << "token " << relay->resetPairing() << std::endl;
        } else if (line == "state") {
            printStates(*relay);
        }
    }
    relay->stop();
    if (auto log = AppLog::shared()) {
        log->flush();
    }
    return 0;
}
