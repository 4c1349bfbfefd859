// Load for a relay on loopback: remotes fan "param" messages out to displays, and one remote
// streams 64 KiB binary frames to one display. Prints what each display received per second and
// the 99th percentile of the time from send to receipt. The same load runs against any relay that
// speaks the protocol (bench/relay_fanout.sh runs it against TAZU's and a minimal Node one).
//
//   bench_relay_fanout <port> <token> [remotes=10] [displays=2] [messages per remote=20000] [idle=0]
//
// `idle` sockets finish the WebSocket handshake and then stay silent and unregistered beside the
// load (a relay must not pay for them on every message). When `idle` is given (0 included) only
// the unpaced fan-out runs.
//
// Output: "RESULT <name> <value>" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tazu/kit/websocket/WebSocketFrame.hpp"

using namespace tazu;
using Clock = std::chrono::steady_clock;

namespace {

// Drives a relay from one process: blocking WebSocket clients register as displays and remotes,
// then threads send stamped messages and time their return. Each Peer owns one socket and the
// bytes read from it but not yet parsed. runFanout gives every display a reader thread and every
// remote a sender thread, while runBinary sends from the calling thread and reads in a second one.
// Send times travel inside the payloads and are compared with the same steady clock on receipt,
// which works only because both ends share this process. Display 0's reader feeds seenFromRemote,
// and that holds the unpaced senders back. main registers everybody and drains leftover frames
// before the first measurement.
std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// WebSocket requires a client to mask its frames, so every frame sent here carries this key; one
// constant key keeps the masking work the same from run to run.
const std::array<std::uint8_t, 4> maskKey{0x12, 0x34, 0x56, 0x78};

// A blocking client connection that is ready for frames once constructed. Connection, handshake
// and send errors end the whole program, whichever thread meets them, while read failures are
// returned to the caller. The read buffer has no lock, so only one thread at a time may call next
// or waitFor.
class Peer {
public:
    explicit Peer(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        // Without this, Nagle's algorithm could hold small frames back until earlier data is
        // acknowledged, and the latencies would measure that wait instead of the relay.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sendAll("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (buf_.find("\r\n\r\n") == std::string::npos) {
            if (!fill(5000)) {
                std::fprintf(stderr, "no handshake answer\n");
                std::exit(1);
            }
        }
        if (buf_.compare(0, 12, "HTTP/1.1 101") != 0) {
            std::fprintf(stderr, "handshake refused\n");
            std::exit(1);
        }
        // Drops only the response header. Frames may have arrived in the same read as the
        // handshake answer, and they must stay in the buffer for next.
        buf_.erase(0, buf_.find("\r\n\r\n") + 4);
    }
    ~Peer() { ::close(fd_); }

    void sendAll(std::string_view bytes)
    {
        while (!bytes.empty()) {
            // send may take only part of the bytes, so the loop goes on with the rest.
            // MSG_NOSIGNAL turns a closed connection into an error return, which is reported
            // below, instead of a SIGPIPE that would kill the process silently.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                std::perror("send");
                std::exit(1);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void sendText(std::string_view text) { sendAll(WebSocketFrame::frame(WebSocketOpcode::text, text, true, maskKey)); }

    // The next whole frame: (opcode, payload), or nothing after the time.
    std::optional<std::pair<int, std::string>> next(int timeoutMs)
    {
        while (true) {
            if (buf_.size() - pos_ >= 2) {
                // Taken afresh on every round, because fill appends to the buffer and may move its
                // storage.
                auto b = reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_);
                // The low seven bits are the length itself up to 125; 126 announces a 16-bit
                // length and 127 a 64-bit one, both big-endian. Bytes 126, 1, 0 thus give 256 with
                // a 4-byte header, and a 65536-byte payload needs the 10-byte header. No mask key
                // is skipped, since a server sends its frames unmasked.
                std::size_t len = b[1] & 0x7F, head = 2;
                if (len == 126 && buf_.size() - pos_ >= 4) {
                    len = (std::size_t(b[2]) << 8) | b[3];
                    head = 4;
                } else if (len == 127 && buf_.size() - pos_ >= 10) {
                    len = 0;
                    for (int i = 0; i < 8; ++i) {
                        len = (len << 8) | b[2 + i];
                    }
                    head = 10;
                } else if (len >= 126) {
                    // The extended length has not fully arrived. Zero marks the header as
                    // unusable, so the code below reads more bytes instead of taking 126 or 127
                    // for a real length.
                    head = 0;
                }
                if (head && buf_.size() - pos_ >= head + len) {
                    std::pair<int, std::string> f{b[0] & 0x0F, buf_.substr(pos_ + head, len)};
                    pos_ += head + len;
                    // Consumed bytes are only skipped, and erased once they pass 1 MiB. Erasing
                    // after each small frame would shift the remaining buffer every time and slow
                    // the reader being used for the measurement.
                    if (pos_ > (1 << 20)) {
                        buf_.erase(0, pos_);
                        pos_ = 0;
                    }
                    return f;
                }
            }
            // The timeout applies to each wait for bytes, not to the whole frame, so a frame
            // arriving in pieces can take longer. A closed connection ends up here too and looks
            // the same as silence.
            if (!fill(timeoutMs)) {
                return std::nullopt;
            }
        }
    }

    // Frames until a text one holds the text.
    bool waitFor(std::string_view text)
    {
        // Frames that do not match are discarded, and after 50 of them the wait fails even if the
        // peer is still sending.
        for (int i = 0; i < 50; ++i) {
            auto f = next(5000);
            if (!f) {
                return false;
            }
            if (f->second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    // Appends whatever one recv returns, up to 256 KiB, which may be part of a frame or many
    // frames. Returns false alike for timeout, error and end of stream.
    bool fill(int timeoutMs)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        char tmp[256 * 1024];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            return false;
        }
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    std::size_t pos_ = 0;
};

// Role and token are pasted in without JSON escaping, so they must not contain quotes or
// backslashes. Role "remote" with n = 3 gives the name "bench remote 3" and the cid
// "bench-remote-3".
std::string registration(const char* role, const std::string& token, int n)
{
    return std::string(R"({"type":"register","role":")") + role + R"(","token":")" + token + R"(","name":"bench )" +
           role + " " + std::to_string(n) + R"(","cid":"bench-)" + role + "-" + std::to_string(n) + R"("})";
}

// Messages of each remote that display 0 has received: the senders keep a bounded window ahead.
std::array<std::atomic<std::int64_t>, 64> seenFromRemote{};

// What one reader thread collects; the other fields are read by the reporting code after that
// thread is joined. `last` stays at the clock's epoch when nothing arrived.
struct Received {
    std::atomic<std::int64_t> count{0};
    std::vector<double> latenciesMs;
    Clock::time_point last;
};

// Reads a display's frames until `expected` messages of the kind arrived or nothing came for 2 s.
void readDisplay(Peer& display, std::int64_t expected, bool binary, Received& out, bool countsWindow)
{
    // Frames of another kind are skipped without being counted, but each one starts a new 2 s
    // wait.
    while (out.count < expected) {
        auto f = display.next(2000);
        if (!f) {
            break;
        }
        std::int64_t sent = 0;
        if (binary) {
            if (f->first != 2 || f->second.size() < 8) {
                continue;
            }
            std::memcpy(&sent, f->second.data(), 8);
        } else {
            // Plain searches instead of a JSON parse keep the reader's own cost low. The offsets 4
            // and 9 further down are the lengths of the quoted keys with their colons, so a relay
            // that writes a space after the colon would not be read correctly.
            auto at = f->second.find("\"t\":");
            if (f->first != 1 || f->second.find("\"param\"") == std::string::npos || at == std::string::npos) {
                continue;
            }
            const char* end = f->second.data() + f->second.size();
            std::from_chars(f->second.data() + at + 4, end, sent);
            auto from = f->second.find("\"remote\":");
            int remote = 0;
            // The index comes from received text, so it is checked against the array before use.
            // Only one display may count: with two, each message would count twice and the
            // senders' window would open too early.
            if (countsWindow && from != std::string::npos &&
                std::from_chars(f->second.data() + from + 9, end, remote).ec == std::errc() && remote >= 0 &&
                remote < int(seenFromRemote.size())) {
                seenFromRemote[std::size_t(remote)]++;
            }
        }
        out.latenciesMs.push_back(double(nowNs() - sent) / 1e6);
        out.last = Clock::now();
        ++out.count;
    }
}

double p99(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    // The index is cut to a whole number and kept inside the vector: 200 samples give index 198,
    // the second largest, and a single sample gives index 0.
    return v[std::min(v.size() - 1, static_cast<std::size_t>(double(v.size()) * 0.99))];
}

std::string param(int remote, int seq)
{
    return R"({"type":"param","data":{"intensity":0.5,"remote":)" + std::to_string(remote) + R"(,"seq":)" +
           std::to_string(seq) + R"(,"t":)" + std::to_string(nowNs()) + "}}";
}

// Each remote sends its messages; `perSecond` 0 = as fast as the relay takes them, in batches of
// 32 and at most `window` messages ahead of what display 0 has received.
void runFanout(std::vector<std::unique_ptr<Peer>>& remotes, std::vector<std::unique_ptr<Peer>>& displays, int count,
               double perSecond, const char* label)
{
    std::vector<Received> got(displays.size());
    std::int64_t expected = std::int64_t(remotes.size()) * count;
    std::vector<std::thread> readers;
    for (std::size_t d = 0; d < displays.size(); ++d) {
        readers.emplace_back([&, d] { readDisplay(*displays[d], expected, false, got[d], d == 0); });
    }
    // Sequence numbers start at 0 in each run, so counts left from an earlier run would make the
    // senders' lead negative and the window would never hold them.
    for (auto& seen : seenFromRemote) {
        seen = 0;
    }
    constexpr int window = 256;
    auto start = Clock::now();
    std::vector<std::thread> senders;
    for (std::size_t r = 0; r < remotes.size(); ++r) {
        senders.emplace_back([&, r] {
            std::string batch;
            for (int i = 0; i < count; ++i) {
                if (perSecond > 0) {
                    // The rate is the total over all remotes. At 20000 per second with 10 remotes
                    // each sends 2000, so its message 100 is due 50 ms after the start. Due times
                    // are counted from the start, so one late send does not delay the later ones.
                    auto due = start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(i / (perSecond / double(remotes.size()))));
                    std::this_thread::sleep_until(due);
                    remotes[r]->sendText(param(int(r), i));
                    continue;
                }
                // With nothing received yet, the sender first waits at i = 257. The window must
                // stay larger than the batch of 32, or a sender could wait for messages still
                // sitting unsent in its own batch. After 60 s the window no longer holds, so lost
                // messages cannot block the run forever.
                while (i - seenFromRemote[r].load() > window && Clock::now() - start < std::chrono::seconds(60)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                batch += WebSocketFrame::frame(WebSocketOpcode::text, param(int(r), i), true, maskKey);
                // The second condition flushes the last, shorter batch. Messages are stamped when
                // added, so time spent waiting in the batch is part of the measured latency.
                if (i % 32 == 31 || i == count - 1) {
                    remotes[r]->sendAll(batch);
                    batch.clear();
                }
            }
        });
    }
    for (auto& t : senders) {
        t.join();
    }
    for (auto& t : readers) {
        t.join();
    }
    std::int64_t delivered = 0;
    std::vector<double> all;
    // Starting from `start` makes the duration zero, and the printed rate 0, when no display
    // received anything. Using the last receipt also keeps a reader's final 2 s of silence out of
    // the rate.
    Clock::time_point last = start;
    for (auto& g : got) {
        delivered += g.count;
        all.insert(all.end(), g.latenciesMs.begin(), g.latenciesMs.end());
        last = std::max(last, g.last);
    }
    double secs = std::chrono::duration<double>(last - start).count();
    std::printf("RESULT %s_delivered %lld\n", label, (long long)delivered);
    std::printf("RESULT %s_expected %lld\n", label, (long long)(expected * std::int64_t(displays.size())));
    std::printf("RESULT %s_msgs_per_s %.0f\n", label, secs > 0 ? double(delivered) / secs : 0);
    std::printf("RESULT %s_p99_ms %.3f\n", label, p99(all));
    std::fflush(stdout);
}

void runBinary(Peer& remote, Peer& display, int count, double perSecond, const char* label)
{
    Received got;
    std::thread reader([&] { readDisplay(display, count, true, got, false); });
    std::string payload(64 * 1024, 'm');
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (perSecond > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / perSecond)));
        }
        std::int64_t t = nowNs();
        // The first 8 bytes of the reused payload are overwritten with the send time in host byte
        // order, which is how readDisplay copies them back.
        std::memcpy(payload.data(), &t, 8);
        remote.sendAll(WebSocketFrame::frame(WebSocketOpcode::binary, payload, true, maskKey));
    }
    reader.join();
    double secs = std::chrono::duration<double>(got.last - start).count();
    std::printf("RESULT %s_delivered %lld\n", label, (long long)got.count.load());
    std::printf("RESULT %s_frames_per_s %.0f\n", label, secs > 0 ? double(got.count) / secs : 0);
    std::printf("RESULT %s_p99_ms %.3f\n", label, p99(got.latenciesMs));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <port> <token> [remotes] [displays] [messages per remote]\n", argv[0]);
        return 2;
    }
    auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    std::string token = argv[2];
    int remoteCount = argc > 3 ? std::stoi(argv[3]) : 10;
    int displayCount = argc > 4 ? std::stoi(argv[4]) : 2;
    int count = argc > 5 ? std::stoi(argv[5]) : 20000;
    bool idleRun = argc > 6;
    int idleCount = idleRun ? std::stoi(argv[6]) : 0;

    std::vector<std::unique_ptr<Peer>> idle;
    if (idleCount > 0) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        // Every idle peer holds a descriptor, so the soft limit is raised to the hard one before
        // they are opened.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        for (int i = 0; i < idleCount; ++i) {
            idle.push_back(std::make_unique<Peer>(port));
        }
        std::printf("RESULT idle_sockets %d\n", idleCount);
    }

    std::vector<std::unique_ptr<Peer>> displays, remotes;
    for (int d = 0; d < displayCount; ++d) {
        displays.push_back(std::make_unique<Peer>(port));
        displays.back()->sendText(registration("display", "", d));
        if (!displays.back()->waitFor("\"relayInfo\"")) {
            std::fprintf(stderr, "display %d not registered\n", d);
            return 1;
        }
    }
    for (int r = 0; r < remoteCount; ++r) {
        remotes.push_back(std::make_unique<Peer>(port));
        remotes.back()->sendText(registration("remote", token, r));
        if (!remotes.back()->waitFor("\"sessionWelcome\"")) {
            std::fprintf(stderr, "remote %d not registered\n", r);
            return 1;
        }
    }
    // Let the registration traffic (client lists) settle, then drain it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto& d : displays) {
        // Frames left over here would be read during the first run. The loop ends for each display
        // after 50 ms without new bytes.
        while (d->next(50)) {
        }
    }

    runFanout(remotes, displays, count, 0, "fanout");
    if (idleRun) {
        return 0;
    }
    runFanout(remotes, displays, 2000, 20000, "fanout_paced");
    // Binary media goes to one display.
    displays.resize(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runBinary(*remotes[0], *displays[0], 2000, 0, "binary");
    runBinary(*remotes[0], *displays[0], 1000, 1000, "binary_paced");
    return 0;
}
