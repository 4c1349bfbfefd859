// A command-line remote made of the companion side's types: a pairing link, the transport choice,
// then the plain relay (WebSocket) or the encrypted one (TLS with the token's key).
//
//   tazu-relay-probe -url <pairing link> [-role remote|display] [-cid C] [-name N]
//                    [-transport auto|plain] [-token link|none] [-source ADDRESS]
//
// It registers, then reads commands from its input, one a line:
//   hello V | preset NAME | presetIn MODE NAME | presetStep N | presetSave NAME | look NAME |
//   lookStep N | mode NAME | action A | demo on|off | cameraBye | touch SEQ X Y | param JSON |
//   admin OP JSON | text RAW | fdpc W H SEQ | tzcf W H SEQ JPEG-TEXT | wait MS | close
// and prints one JSON line per event: ready, sent, text (as its inbound case), binary (length and
// SHA-256), closed (with the pairing problem it means) and failed; a line it cannot use gets an
// error line, and the next line is read. It stops at the end of its input, once the connection has
// ended.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "../ToolProcess.hpp"
#include "platform/net/TcpConnector.hpp"
#include "platform/tls/EncryptedRelayClient.hpp"
#include "platform/websocket/WebSocketClient.hpp"
#include "tazu/kit/pairing/PairingLink.hpp"
#include "tazu/kit/pairing/PairingProblem.hpp"
#include "tazu/kit/pairing/RelayTransportChoice.hpp"
#include "tazu/kit/remote/DepthPacket.hpp"
#include "tazu/kit/remote/RemoteInbound.hpp"
#include "tazu/kit/remote/RemoteMessage.hpp"
#include "tazu/kit/remote/TZCF.hpp"
#include "tazu/kit/text/DecimalText.hpp"
#include "tazu/kit/text/JSON.hpp"
#include "tazu/kit/text/UTF8.hpp"
#include "tazu/kit/text/Whitespace.hpp"

using namespace tazu;

namespace {

// Connects to a relay through a pairing link, registers, turns input lines into WebSocket messages
// and prints what comes back as JSON lines. main() chooses a Transport, waits for it to open, then
// passes each line through command() and hands the result to send(). Network callbacks run on one
// io thread while main() reads input on its own, so both meet at print()'s lock and at the opened
// and ended flags, which main() waits on. The transports call back into main()'s locals, so the io
// thread has to be joined before those go away. This limit applies to either transport and to
// generated depth grids.
constexpr std::size_t maxMessage = 16 * 1024 * 1024;

// Held for a whole line, because the input thread and the io thread both print and their output
// would otherwise mix.
std::mutex outputMutex;

void print(const OrderedJson& line)
{
    std::lock_guard lock(outputMutex);
    // std::endl flushes after each line, so a program reading this through a pipe gets the event
    // at once instead of when a buffer fills.
    std::cout << JSON::write(line, {false, false}) << std::endl;
}

// Lowercase hex of the SHA-256 digest, 64 characters. It lets a binary message be compared by its
// hash without printing its bytes.
std::string sha256Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xa7 gives 10, then 7, so "a7".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// The inbound case and the few fields that tell one message of it from another.
OrderedJson describeText(const std::string& text)
{
    OrderedJson line = {{"event", "text"}};
    auto inbound = RemoteInbound::parse(text);
    if (!inbound) {
        // Text that does not parse as an inbound message still yields an event, with a null case
        // and its length in bytes.
        line["case"] = nullptr;
        line["length"] = text.size();
        return line;
    }
    line["case"] = inbound->caseName();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The branch is picked at compile time for each type the variant can hold. A type
            // without a branch here adds nothing, and its line carries the event and case alone.
            if constexpr (std::is_same_v<T, RemoteState>) {
                line["mode"] = v.mode;
                line["library"] = v.library.size();
            } else if constexpr (std::is_same_v<T, RemoteSessionInfo>) {
                line["cid"] = v.cid;
                line["tier"] = v.tier;
                line["caps"] = v.caps;
            } else if constexpr (std::is_same_v<T, RemoteClientList>) {
                OrderedJson cids = OrderedJson::array();
                for (const auto& row : v.clients) {
                    cids.push_back(row.cid);
                }
                line["clients"] = cids;
            } else if constexpr (std::is_same_v<T, RemoteResetInfo>) {
                // The cid is optional in this message; its absence is printed as null so that the
                // key is present either way.
                line["cid"] = v.cid ? OrderedJson(*v.cid) : OrderedJson(nullptr);
            } else if constexpr (std::is_same_v<T, RemoteAdminDenied>) {
                line["op"] = v.op;
            } else if constexpr (std::is_same_v<T, CrowdStatus>) {
                line["enabled"] = v.enabled;
                line["clients"] = v.clients;
            }
        },
        inbound->value);
    return line;
}

// Shared by both transports so that a close looks the same from either. Keys are always present,
// with null for what is not known. The problem is derived from the reason and from whether a token
// was used, so a close without a reason has a null problem.
OrderedJson describeClose(std::optional<std::int64_t> code, const std::optional<std::string>& reason, bool hadToken)
{
    OrderedJson line = {{"event", "closed"}};
    line["code"] = code ? OrderedJson(*code) : OrderedJson(nullptr);
    line["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
    auto problem = reason ? PairingProblems::from(*reason, hadToken) : std::nullopt;
    line["problem"] = problem ? OrderedJson(PairingProblems::title(*problem)) : OrderedJson(nullptr);
    return line;
}

// The returned views point at string literals, so they stay valid for as long as the program runs.
std::string_view failureName(EncryptedRelayClient::Failure::Kind kind)
{
    switch (kind) {
    case EncryptedRelayClient::Failure::Kind::unreachable: return "unreachable";
    case EncryptedRelayClient::Failure::Kind::pskMismatch: return "pskMismatch";
    default: return "other";
    }
}

// The one interface the commands need from either transport.
class Transport {
public:
    // Virtual because main() owns the transport through a pointer to this base and destroys it
    // that way.
    virtual ~Transport() = default;
    virtual void send(WebSocketOpcode opcode, std::string bytes) = 0;
    virtual void close() = 0;
};

// Prints what a send came to, once the transport has written it (or could not).
std::function<void(const asio::error_code&)> sentLine(WebSocketOpcode opcode, std::size_t length)
{
    // Captures the opcode and length by value: the callback runs after the send call has returned,
    // when the message itself may have been moved away.
    return [opcode, length](const asio::error_code& ec) {
        OrderedJson line = {
            {"event", "sent"}, {"kind", opcode == WebSocketOpcode::text ? "text" : "binary"}, {"length", length}};
        line["error"] = ec ? OrderedJson(ec.message()) : OrderedJson(nullptr);
        print(line);
    };
}

// Passes calls on to the encrypted client. Its incoming events do not come through here: main()
// gives the client its event handler when it makes it.
class EncryptedTransport final : public Transport {
public:
    EncryptedTransport(std::unique_ptr<EncryptedRelayClient> client, std::function<void()> ended)
        : client_(std::move(client)), ended_(std::move(ended))
    {
    }
    void send(WebSocketOpcode opcode, std::string bytes) override
    {
        // Built before the bytes are moved, since it needs their size. Written inside the call
        // below, the order of the two arguments would not be fixed.
        auto done = sentLine(opcode, bytes.size());
        if (opcode == WebSocketOpcode::text) {
            client_->sendText(std::move(bytes), std::move(done));
        } else {
            client_->sendBinary(std::move(bytes), std::move(done));
        }
    }
    // The client has no closing handshake of its own: cancelling ends it, silently.
    void close() override
    {
        client_->cancel();
        // Cancelling reports no event, so the end is signalled here; otherwise main() would wait
        // out its full closing time. This runs main()'s markEnded on the calling thread, which
        // locks main()'s mutex, so the caller must not hold it.
        ended_();
    }

private:
    std::unique_ptr<EncryptedRelayClient> client_;
    std::function<void()> ended_;
};

// The plain relay: our WebSocket client over TCP, its outcomes printed the way the encrypted client's are.
class PlainTransport final : public Transport {
public:
    PlainTransport(asio::io_context& io, std::string host, std::uint16_t port, std::optional<asio::ip::address> source,
                   bool hadToken, std::function<void(std::string)> opened, std::function<void()> ended)
        : io_(io), host_(std::move(host)), port_(port), hadToken_(hadToken), opened_(std::move(opened)),
          ended_(std::move(ended))
    {
        // Connecting starts on the io thread. The members are initialised before this body runs,
        // so the posted work can use them. It holds a plain pointer to this object, which must
        // therefore outlive the io thread's run.
        asio::post(io_, [this, source] {
            connector_ = std::make_shared<TcpConnector>(io_.get_executor());
            connector_->connect(host_, port_, source, [this](auto failure, asio::ip::tcp::socket socket) {
                connected(failure, std::move(socket));
            });
        });
    }
    void send(WebSocketOpcode opcode, std::string bytes) override
    {
        // Posted so that client_ is looked at on the io thread, where the connection is set up,
        // and not on the thread that reads input. The bytes move into the handler because the
        // caller's string is gone by the time it runs.
        asio::post(io_, [this, opcode, bytes = std::move(bytes)] {
            if (client_) {
                client_->send(opcode, bytes, sentLine(opcode, bytes.size()));
            }
        });
    }
    void close() override
    {
        // Starts a normal WebSocket close and returns without waiting. Unlike the encrypted
        // transport, it does not signal the end itself; that comes from the client's peerClosed or
        // failed handler.
        asio::post(io_, [this] {
            if (client_) {
                client_->close(WebSocketCloseCode::normal, "");
            }
        });
    }

private:
    // Runs once the connection attempt is over. On failure it reports and signals the end, leaving
    // client_ null; on success it wraps the socket in a WebSocket client and starts it.
    void connected(std::optional<TcpConnector::Failure> failure, asio::ip::tcp::socket socket)
    {
        if (failure) {
            // A name lookup failure is shown with its number, as its codes are not errno values;
            // other failures are shown by errno name.
            bool dns = failure->kind == TcpConnector::Failure::Kind::dns;
            print({{"event", "failed"},
                   {"failure", "unreachable"},
                   {"detail", dns ? "dns " + std::to_string(failure->code) : TcpConnector::errnoName(failure->code)}});
            ended_();
            return;
        }
        // A colon in the host marks an IPv6 literal, which needs brackets so that its own colons
        // are not confused with the one before the port. Host "relay" and port 9000 simply give
        // "relay:9000".
        bool v6 = host_.find(':') != std::string::npos;
        WebSocketClient::Options options{maxMessage, (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_),
                                         "/"};
        client_ = std::make_shared<WebSocketClient>(makeTcpByteStream(std::move(socket)), std::move(options));
        WebSocketClient::Handlers handlers;
        handlers.opened = [this] {
            print({{"event", "ready"}, {"transport", "ws"}});
            opened_("");
        };
        handlers.message = [](WebSocketOpcode opcode, std::string&& bytes) {
            if (opcode == WebSocketOpcode::text) {
                // Bytes that are not valid UTF-8 are repaired first, so that the parser and the
                // JSON output get valid text.
                print(describeText(UTF8::isValid(bytes) ? bytes : UTF8::repaired(bytes)));
            } else {
                print({{"event", "binary"}, {"length", bytes.size()}, {"sha256", sha256Hex(bytes)}});
            }
        };
        handlers.peerClosed = [this](std::uint16_t code, std::string&& reason) {
            // An empty reason is passed as no reason, which prints null for both reason and
            // problem.
            print(describeClose(EncryptedRelayClient::code(code),
                                reason.empty() ? std::nullopt : std::optional<std::string>(UTF8::repaired(reason)),
                                hadToken_));
            ended_();
        };
        handlers.failed = [this](WebSocketClient::Stage stage, const asio::error_code& ec, const std::string& text) {
            // End of stream while reading means the peer dropped the connection without a close
            // frame. It is reported as a close with null code and reason; other errors are
            // reported as failures.
            if (stage == WebSocketClient::Stage::reading && ec == asio::error::eof) {
                print(describeClose(std::nullopt, std::nullopt, hadToken_));
            } else {
                print({{"event", "failed"}, {"failure", "other"}, {"detail", ec ? ec.message() : text}});
            }
            ended_();
        };
        client_->start(std::move(handlers));
    }

    asio::io_context& io_;
    std::string host_;
    std::uint16_t port_;
    bool hadToken_;
    std::function<void(std::string)> opened_;
    std::function<void()> ended_;
    std::shared_ptr<TcpConnector> connector_;
    std::shared_ptr<WebSocketClient> client_;
};

// Builds a synthetic depth frame whose contents follow from the arguments alone. The time is half
// the sequence number, so seq 4 gives 2.0, and the centre is half the size, so w 5 gives 2.5. The
// result is empty when encoding fails, which command() checks.
std::string depthPacket(std::int64_t w, std::int64_t h, std::uint32_t seq)
{
    DepthPacket packet;
    packet.seq = seq;
    packet.t = seq * 0.5;
    packet.w = w;
    packet.h = h;
    packet.fx = packet.fy = 100;
    packet.cx = static_cast<float>(w) / 2;
    packet.cy = static_cast<float>(h) / 2;
    for (std::int64_t i = 0; i < w * h; ++i) {
        // Depth rises by one per cell from 500 and wraps at 16 bits: cell 65036 is 0 again. The
        // first colour value below wraps sooner, every 256 cells.
        packet.depthMm.push_back(static_cast<std::uint16_t>(500 + i));
        packet.conf.push_back(2);
        packet.rgb565.push_back(FDPC::rgb565(static_cast<std::uint8_t>(i), 128, 255));
    }
    return packet.encode().value_or("");
}

// One command line into the message it sends; nothing (after printing why) when it is not one.
std::optional<std::pair<WebSocketOpcode, std::string>> command(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string rest;
    // Skips the blanks after the verb and keeps the rest whole, inner spaces included, so "preset
    // Deep Blue" names "Deep Blue". Verbs with separate arguments read them from a second stream
    // over the same text.
    std::getline(in >> std::ws, rest);
    std::istringstream args(rest);
    auto text = [](std::string t) { return std::make_pair(WebSocketOpcode::text, std::move(t)); };
    namespace M = RemoteMessage;
    std::int64_t a = 0, b = 0;
    std::uint32_t seq = 0;
    // The verb is compared before args is read, so only the matching branch consumes from it. If
    // the number is missing or malformed, the chain falls through to the error at the end.
    if (verb == "hello" && (args >> a)) {
        return text(M::hello(a, std::nullopt));
    } else if (verb == "preset") {
        return text(M::preset(rest));
    } else if (verb == "presetIn") {
        std::string mode;
        args >> mode;
        std::string name;
        // The mode is the first word and the name is all that follows, so a name may hold spaces
        // but a mode may not.
        std::getline(args >> std::ws, name);
        return text(M::preset(name, mode));
    } else if (verb == "presetStep" && (args >> a)) {
        return text(M::presetStep(a));
    } else if (verb == "presetSave") {
        return text(M::presetSave(rest));
    } else if (verb == "look") {
        return text(M::look(rest));
    } else if (verb == "lookStep" && (args >> a)) {
        return text(M::lookStep(a));
    } else if (verb == "mode") {
        return text(M::mode(rest));
    } else if (verb == "action") {
        return text(M::action(rest));
    } else if (verb == "demo") {
        // Anything other than exactly "on" counts as off.
        return text(M::demoShow(rest == "on"));
    } else if (verb == "cameraBye") {
        return text(M::cameraBye());
    } else if (verb == "touch") {
        double x = 0, y = 0;
        if (args >> a >> x >> y) {
            return text(M::touch(a, {{1, x, y, 8}}, {}, std::nullopt, false));
        }
    } else if (verb == "param") {
        if (auto values = JSON::parseObject(rest)) {
            return text(M::param(*values));
        }
    } else if (verb == "admin") {
        std::string op;
        args >> op;
        std::string json;
        std::getline(args >> std::ws, json);
        // The JSON part may be left out; an empty object stands in for it. Text that does not
        // parse as an object ends in the error below.
        if (auto values = JSON::parseObject(json.empty() ? "{}" : json)) {
            return text(M::remoteAdmin(op, *values));
        }
    } else if (verb == "text") {
        // Sent exactly as typed, without a check, so malformed messages can be sent too.
        return text(rest);
    } else if (verb == "fdpc" && (args >> a >> b >> seq)) {
        // The grid is built cell by cell: sizes past one message are refused before that.
        auto size = FDPC::size(a, b);
        // Returns here with its own error, so the general one below is not printed as well.
        if (!size || *size > maxMessage) {
            print({{"event", "error"}, {"detail", "depth grid too large for one message"}});
            return std::nullopt;
        }
        auto bytes = depthPacket(a, b, seq);
        if (!bytes.empty()) {
            // Printed before sending, so the hash of what was generated can be matched with what a
            // receiver reports.
            print({{"event", "frame"}, {"length", bytes.size()}, {"sha256", sha256Hex(bytes)}});
            return std::make_pair(WebSocketOpcode::binary, std::move(bytes));
        }
    } else if (verb == "tzcf" && (args >> a >> b >> seq)) {
        std::string jpeg;
        // The remaining text is used directly as the image bytes; nothing is decoded.
        std::getline(args >> std::ws, jpeg);
        if (auto bytes = TZCF::frame(seq, a, b, jpeg, false, true)) {
            print({{"event", "frame"}, {"length", bytes->size()}, {"sha256", sha256Hex(*bytes)}});
            return std::make_pair(WebSocketOpcode::binary, std::move(*bytes));
        }
    }
    // Reached by an unknown verb, and also by a known one whose arguments or encoding failed.
    print({{"event", "error"}, {"detail", "unknown command"}});
    return std::nullopt;
}

// "wait MS": a whole, non-negative number of milliseconds; otherwise nothing, after printing why.
std::optional<std::chrono::milliseconds> waitMilliseconds(std::string_view line)
{
    // The caller must pass a line that begins with "wait". Cutting four characters off "wait 250"
    // leaves " 250", which trims to 250; from a bare "wait" nothing is left, and that is still a
    // valid cut.
    auto ms = DecimalText::integer(Whitespace::trimmed(line.substr(4)));
    if (!ms || *ms < 0) {
        print({{"event", "error"}, {"detail", "wait takes a whole number of milliseconds"}});
        return std::nullopt;
    }
    return std::chrono::milliseconds(*ms);
}

} // namespace

// Returns 2 for bad arguments, a bad link or address, or an endpoint that cannot be made. Once a
// transport exists the status is 0, even if the connection fails; the printed events tell the
// outcome.
int main(int argc, char** argv)
{
    auto parsed = tool::readArguments(argc, argv,
                                      "tazu-relay-probe -url LINK [-role remote|display] [-cid C] [-name N] "
                                      "[-transport auto|plain] [-token link|none] [-source ADDRESS]");
    if (!parsed) {
        return 2;
    }
    auto& args = *parsed;
    tool::installStopSignals();
    auto link = PairingLink::parse(args["url"]);
    if (!link) {
        print({{"event", "error"}, {"detail", "not a pairing link"}});
        return 2;
    }
    std::optional<std::string> token = args["token"] == "none" ? std::nullopt : std::optional<std::string>(link->token);
    // With "-transport plain" the TLS port is withheld from the choice, so it decides as if the
    // link had none.
    auto choice = RelayTransportChoice::choose(token, args["transport"] == "plain" ? std::nullopt : link->tlsPort);
    std::optional<asio::ip::address> source;
    if (args.count("source")) {
        asio::error_code ec;
        source = asio::ip::make_address(args["source"], ec);
        if (ec) {
            print({{"event", "error"}, {"detail", "not an address"}});
            return 2;
        }
    }
    std::string role = args.count("role") ? args["role"] : "remote";
    std::string cid = args.count("cid") ? args["cid"] : "probe";
    std::string name = args.count("name") ? args["name"] : "Relay Probe";
    std::string registration;
    // Only "display" is told apart; any other role registers as a remote. The token key is left
    // out altogether when there is no token.
    if (role == "display") {
        Json reg = {{"type", "register"}, {"role", "display"}};
        if (choice.token) {
            reg["token"] = *choice.token;
        }
        registration = JSON::write(reg, {true, false});
    } else {
        registration = RemoteMessage::registration(cid, name, "ios", std::nullopt, choice.token);
    }

    asio::io_context io;
    // Keeps io.run() from returning while there is no work yet, since the thread below may start
    // before a transport has queued anything.
    auto guard = asio::make_work_guard(io);
    // A single thread runs the context, so its handlers never overlap one another.
    std::thread runner([&io] { io.run(); });

    // Guards opened and ended, which the callbacks set and main() waits for through the condition
    // variable.
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false, ended = false;
    auto markOpened = [&] {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    };
    auto markEnded = [&] {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    };

    std::unique_ptr<Transport> transport;
    bool hadToken = choice.token.has_value();
    // The token is dereferenced below, so an encrypted choice has to carry one.
    if (choice.kind == RelayTransportChoice::Kind::encrypted) {
        EncryptedRelayClient::Options options;
        options.localAddress = source;
        auto client = EncryptedRelayClient::make(
            link->host, choice.port, *choice.token, io.get_executor(), maxMessage,
            [&, hadToken](EncryptedRelayClient::Event event) {
                using Kind = EncryptedRelayClient::Event::Kind;
                switch (event.kind) {
                case Kind::ready:
                    print({{"event", "ready"}, {"transport", "wss"}, {"cipherSuite", event.cipherSuite}});
                    markOpened();
                    break;
                case Kind::text: print(describeText(event.bytes)); break;
                case Kind::binary:
                    print({{"event", "binary"}, {"length", event.bytes.size()}, {"sha256", sha256Hex(event.bytes)}});
                    break;
                case Kind::closed:
                    print(describeClose(event.code, event.reason, hadToken));
                    markEnded();
                    break;
                case Kind::failed:
                    print({{"event", "failed"},
                           {"failure", failureName(event.failure.kind)},
                           {"detail", event.failure.text}});
                    markEnded();
                    break;
                }
            },
            options);
        if (!client) {
            print({{"event", "error"}, {"detail", "no endpoint for that host and port"}});
            guard.reset();
            // The thread must be joined before returning: destroying a std::thread that is still
            // joinable ends the program. Dropping the guard first lets run() finish.
            runner.join();
            return 2;
        }
        // Started before the move, after which this pointer is empty. Events may arrive at once;
        // the handler does not use the transport variable, so that is no problem.
        client->start();
        transport = std::make_unique<EncryptedTransport>(std::move(client), markEnded);
    } else {
        transport = std::make_unique<PlainTransport>(
            io, link->host, static_cast<std::uint16_t>(link->relay), source, hadToken,
            [&](std::string) { markOpened(); }, markEnded);
    }

    {
        std::unique_lock lock(mutex);
        // The condition is checked before sleeping, so an event that came earlier is not missed.
        // Waiting for ended as well avoids sitting out the ten seconds after a failed connection.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return opened || ended; });
    }
    if (opened) {
        // Sent ahead of the first input line, so that registration precedes every command.
        transport->send(WebSocketOpcode::text, registration);
    }
    std::string line;
    while (!tool::stopRequested && std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        // Handled here because it pauses this thread alone; the io thread keeps receiving and
        // printing meanwhile. "waiting" does not match, since a space must follow the word.
        if (line == "wait" || line.rfind("wait ", 0) == 0) {
            if (auto ms = waitMilliseconds(line)) {
                std::this_thread::sleep_for(*ms);
            }
            continue;
        }
        if (line == "close") {
            break;
        }
        // A line that cannot be made into a message is reported, and the next one is read.
        try {
            // An empty result needs no message here: command() has already printed the reason.
            if (auto message = command(line)) {
                transport->send(message->first, std::move(message->second));
            }
        } catch (const std::exception& e) {
            print({{"event", "error"}, {"detail", std::string("bad command: ") + e.what()}});
        }
    }
    {
        std::unique_lock lock(mutex);
        if (!ended) {
            // The encrypted transport's close() calls markEnded on this very thread, which takes
            // the same mutex. Keeping it locked across the call would deadlock.
            lock.unlock();
            transport->close();
            lock.lock();
            // Gives the plain connection up to two seconds to finish closing. For the encrypted
            // one ended is already set, so this returns at once.
            changed.wait_for(lock, std::chrono::seconds(2), [&] { return ended; });
        }
    }
    guard.reset();
    // Stops the context even if work is left, such as a close that was never answered, so the join
    // below does not wait for it.
    io.stop();
    runner.join();
    // Destroyed only after the join, because handlers on the io thread hold plain pointers to the
    // transport.
    transport.reset();
    return 0;
}
