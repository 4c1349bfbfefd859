#include "link-plugin/LinkSender.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace tazu {

namespace {

constexpr std::int64_t kNever = INT64_MIN;
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kTargetCheckInterval = 2000 * kMs;
constexpr std::int64_t kHeartbeatInterval = 1000 * kMs;
constexpr std::int64_t kContinuousInterval = 33 * kMs;
constexpr std::int64_t kBeatInterval = 100 * kMs;
constexpr std::int64_t kFreshness = 500 * kMs;
constexpr std::size_t kStringArgumentLimit = 128;

bool elapsed(std::int64_t since, std::int64_t now, std::int64_t interval)
{
    return since == kNever || now - since >= interval;
}

// --- link.conf -------------------------------------------------------------------------------

// The characters that C's whitespace class holds: what separates a key, "=" and a value.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct ConfEntry {
    std::string key;
    std::string value;
};

// A value: blanks skipped, then 1 to 199 non-blank characters; whatever follows is ignored.
std::optional<std::string> readValue(const char* p)
{
    while (isBlank(*p)) {
        ++p;
    }
    std::size_t n = 0;
    while (n < 199 && p[n] != '\0' && !isBlank(p[n])) {
        ++n;
    }
    if (n == 0) {
        return std::nullopt;
    }
    return std::string(p, n);
}

// "key = value", the key without "=", blanks or tabs.
std::optional<ConfEntry> parseSpacedEntry(const char* p)
{
    std::size_t n = 0;
    while (n < 32 && p[n] != '\0' && p[n] != '=' && p[n] != ' ' && p[n] != '\t') {
        ++n;
    }
    if (n == 0 || n > 31) {
        return std::nullopt;
    }
    const char* q = p + n;
    while (isBlank(*q)) {
        ++q;
    }
    if (*q != '=') {
        return std::nullopt;
    }
    auto value = readValue(q + 1);
    if (!value) {
        return std::nullopt;
    }
    return ConfEntry{std::string(p, n), std::move(*value)};
}

// "key=value", the key anything but "=" (blanks included).
std::optional<ConfEntry> parseTightEntry(const char* p)
{
    std::size_t n = 0;
    while (n < 32 && p[n] != '\0' && p[n] != '=') {
        ++n;
    }
    if (n == 0 || n > 31 || p[n] != '=') {
        return std::nullopt;
    }
    auto value = readValue(p + n + 1);
    if (!value) {
        return std::nullopt;
    }
    return ConfEntry{std::string(p, n), std::move(*value)};
}

std::optional<ConfEntry> parseConfLine(const char* line)
{
    while (*line == ' ' || *line == '\t') {
        ++line;
    }
    if (*line == '\0' || *line == '\n' || *line == '\r' || *line == '#') {
        return std::nullopt;
    }
    if (auto entry = parseSpacedEntry(line)) {
        return entry;
    }
    return parseTightEntry(line);
}

// Leading decimal digits with an optional sign, as C's atoi reads them (no digits reads as 0);
// a port only when the result is 1 to 65535.
std::optional<std::int32_t> parsePort(const char* text)
{
    while (isBlank(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = std::min<long long>(value * 10 + (*text - '0'), 1'000'000);
    }
    if (negative) {
        value = -value;
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

void applyConfFile(LinkTarget& target, const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        return;
    }
    char line[256]; // each read takes at most 255 bytes; the rest of a longer line reads as a line of its own
    while (std::fgets(line, sizeof line, file.get()) != nullptr) {
        auto entry = parseConfLine(line);
        if (!entry) {
            continue;
        }
        if (entry->key == "host") {
            target.host = entry->value;
        } else if (entry->key == "port") {
            if (auto port = parsePort(entry->value.c_str())) {
                target.port = *port;
            }
        }
    }
}

// --- the socket ------------------------------------------------------------------------------

struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The sender thread's socket and resolved destination.
class Udp {
public:
    Udp() = default;
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    ~Udp() { closeSocket(); }

    void retarget(const LinkTarget& target)
    {
        std::string key = target.host + ":" + std::to_string(target.port);
        if (key == key_ && fd_ >= 0 && addrLen_ != 0) {
            return;
        }
        key_ = std::move(key);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(target.port);
        if (getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
            addrLen_ = 0;
            return;
        }
        std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
        closeSocket();
        // Non-blocking, and sent with MSG_NOSIGNAL: a send never waits and never raises SIGPIPE.
        fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const auto length = std::min<socklen_t>(found->ai_addrlen, sizeof addr_);
        std::memcpy(addr_, found->ai_addr, length);
        addrLen_ = length;
    }

    void send(const std::uint8_t* bytes, std::size_t size) const
    {
        if (fd_ < 0 || addrLen_ == 0) {
            return;
        }
        // A failed send is dropped: the next tick builds a fresh datagram.
        (void)::sendto(fd_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(addr_),
                       addrLen_);
    }

private:
    void closeSocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
    alignas(sockaddr_storage) unsigned char addr_[128] = {};
    socklen_t addrLen_ = 0;
    std::string key_;
};

void copyText(char* out, std::size_t capacity, const char* text)
{
    std::size_t n = 0;
    if (text != nullptr) {
        while (n + 1 < capacity && text[n] != '\0') {
            out[n] = text[n];
            ++n;
        }
    }
    out[n] = '\0';
}

// --- OSC ---------------------------------------------------------------------------------------

void putBigEndian32(std::uint8_t* out, std::uint32_t value)
{
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// One OSC 1.0 message: address, type tags, arguments; texts zero-padded to a multiple of 4.
class OscMessage {
public:
    OscMessage(const char* address, const char* typeTags)
    {
        putText(address);
        putText(typeTags);
    }

    OscMessage& f(float value)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return i(static_cast<std::int32_t>(bits));
    }

    OscMessage& i(std::int32_t value)
    {
        if (size_ + 4 > sizeof bytes_) {
            valid_ = false;
            return *this;
        }
        putBigEndian32(bytes_ + size_, static_cast<std::uint32_t>(value));
        size_ += 4;
        return *this;
    }

    OscMessage& s(const char* text)
    {
        stringBytes_ += paddedLength(text);
        if (stringBytes_ > kStringArgumentLimit) {
            valid_ = false;
        }
        putText(text);
        return *this;
    }

    bool valid() const { return valid_; }
    std::size_t size() const { return size_; }
    const std::uint8_t* bytes() const { return bytes_; }

private:
    static std::size_t paddedLength(const char* text) { return (std::strlen(text) + 4) & ~std::size_t{3}; }

    void putText(const char* text)
    {
        const std::size_t length = std::strlen(text);
        const std::size_t padded = paddedLength(text);
        if (!valid_ || size_ + padded > sizeof bytes_) {
            valid_ = false;
            return;
        }
        std::memcpy(bytes_ + size_, text, length);
        std::memset(bytes_ + size_ + length, 0, padded - length);
        size_ += padded;
    }

    std::uint8_t bytes_[256];
    std::size_t size_ = 0;
    std::size_t stringBytes_ = 0;
    bool valid_ = true;
};

// An address made of a fixed prefix and a decimal number ("/tazu/preset/" + 3).
struct NumberedAddress {
    char text[40];

    NumberedAddress(const char* prefix, int number)
    {
        const std::size_t length = std::strlen(prefix);
        std::memcpy(text, prefix, length);
        auto end = std::to_chars(text + length, text + sizeof text - 1, number).ptr;
        *end = '\0';
    }
};

} // namespace

// --- shared block ------------------------------------------------------------------------------

SharedBlock::SharedBlock()
{
    for (auto& param : params) {
        param.store(0.0f, std::memory_order_relaxed);
    }
    params[0].store(1.0f, std::memory_order_relaxed); // Send starts on
}

bool SharedBlock::pushMidi(std::uint32_t message)
{
    const std::uint32_t write = midiWrite.load(std::memory_order_relaxed);
    const std::uint32_t next = (write + 1) % kMidiRingSize;
    if (next == midiRead.load(std::memory_order_acquire)) {
        return false;
    }
    midiRing[write] = message;
    midiWrite.store(next, std::memory_order_release);
    return true;
}

bool SharedBlock::popMidi(std::uint32_t& message)
{
    const std::uint32_t read = midiRead.load(std::memory_order_relaxed);
    if (read == midiWrite.load(std::memory_order_acquire)) {
        return false;
    }
    message = midiRing[read];
    midiRead.store((read + 1) % kMidiRingSize, std::memory_order_release);
    return true;
}

// --- target --------------------------------------------------------------------------------

std::string configPath()
{
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && configHome[0] == '/') { // relative values are invalid and ignored
        return std::string(configHome) + "/tazu/link.conf";
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.config/tazu/link.conf";
}

LinkTarget resolveTarget()
{
    LinkTarget target{"127.0.0.1", 9000};
    applyConfFile(target, configPath());
    const char* host = std::getenv("TAZU_LINK_HOST");
    if (host != nullptr && host[0] != '\0') {
        target.host = host;
    }
    if (const char* port = std::getenv("TAZU_LINK_PORT")) {
        if (auto value = parsePort(port)) {
            target.port = *value;
        }
    }
    return target;
}

const std::array<const char*, 30> kCueModeNames = {
    "Paint",          "Color Powder",   "City Vortex",    "Jungle",
    "Stargate",       "Fabric",         "3D Fractal",     "Bead Knot",
    "Mirror Mandala", "Feather Vortex", "Crystal Temple", "Acid Temple",
    "Data Fluid",     "Fractal Tunnel", "Hex Array",      "Nebula Dive",
    "Descent",        "Hypno Zoom",     "Video",          "GIF",
    "Glass Tunnel",   "Point Cloud",    "Wormhole",       "Crystal Corridor",
    "Astral City",    "Range",          "Night Drive",    "Studio",
    "Inferno",        "Geode",
};

int stepOf(double v, int count)
{
    if (!(v > 0.0)) { // negative, zero or not a number
        return 0;
    }
    const double scaled = v * count + 0.5;
    if (scaled >= count) {
        return count;
    }
    return static_cast<int>(scaled);
}

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// --- one tick --------------------------------------------------------------------------------

// The datagram of one tick: a bundle header, then as many messages as fit into 1400 bytes.
class SenderLoop::Bundle {
public:
    explicit Bundle(std::array<std::uint8_t, kDatagramLimit>& buffer) : buffer_(buffer)
    {
        std::memcpy(buffer_.data(), "#bundle", 8);
        putBigEndian32(buffer_.data() + 8, 0);
        putBigEndian32(buffer_.data() + 12, 1); // time tag 1: immediately
    }

    // A message that does not fit is dropped; a later, smaller one may still fit.
    void add(const OscMessage& message)
    {
        if (!message.valid() || position_ + 4 + message.size() > kDatagramLimit) {
            return;
        }
        putBigEndian32(buffer_.data() + position_, static_cast<std::uint32_t>(message.size()));
        std::memcpy(buffer_.data() + position_ + 4, message.bytes(), message.size());
        position_ += 4 + message.size();
        ++count_;
    }

    std::size_t size() const { return count_ > 0 ? position_ : 0; }

private:
    std::array<std::uint8_t, kDatagramLimit>& buffer_;
    std::size_t position_ = 16;
    int count_ = 0;
};

SenderLoop::SenderLoop(SharedBlock& shared, const char* source, const char* hostName)
    : shared_(shared), source_(source), hostName_(hostName), lastBeat_(kNever), lastHeartbeat_(kNever)
{
    lastChange_.fill(kNever);
}

std::size_t SenderLoop::tick(std::int64_t now)
{
    Bundle bundle(datagram_);
    const bool sending = shared_.params[kSend].load(std::memory_order_relaxed) >= 0.5f;
    const bool heartbeatDue = elapsed(lastHeartbeat_, now, kHeartbeatInterval);
    addParameters(bundle, now, sending);
    if (sending) {
        addMidiCues(bundle);
        addHostTiming(bundle, now, heartbeatDue);
        if (heartbeatDue) {
            bundle.add(OscMessage("/tazu/link/hello", ",ss").s(source_).s(hostName_));
        }
    }
    if (heartbeatDue) {
        lastHeartbeat_ = now; // also while sending is off
    }
    firstTick_ = false;
    return bundle.size();
}

void SenderLoop::addParameters(Bundle& bundle, std::int64_t now, bool sending)
{
    if (firstTick_) {
        for (int i = 0; i < kParamCount; ++i) {
            lastValues_[i] = shared_.params[i].load(std::memory_order_relaxed);
        }
        return;
    }
    for (int i = 0; i < kParamCount; ++i) {
        const float v = shared_.params[i].load(std::memory_order_relaxed);
        const int count = kParamDescriptions[i].stepCount;
        const bool changed =
            count > 0 ? stepOf(v, count) != stepOf(lastValues_[i], count)
                      : std::fabs(v - lastValues_[i]) > 0.0001f && elapsed(lastChange_[i], now, kContinuousInterval);
        if (!changed) {
            continue;
        }
        // Absorbed even while sending is off, so such a change is never sent later.
        lastValues_[i] = v;
        lastChange_[i] = now;
        if (!sending || i == kSend) {
            continue;
        }
        if (i == kPreset || i == kLook) {
            const int step = stepOf(v, count);
            if (step > 0) { // step 0 is "Off"
                const NumberedAddress address(i == kPreset ? "/tazu/preset/" : "/tazu/look/", step - 1);
                bundle.add(OscMessage(address.text, ","));
            }
        } else if (i == kIntensity) {
            bundle.add(OscMessage("/tazu/intensity", ",f").f(v));
        } else {
            const NumberedAddress address("/tazu/macro/", i - kMacro1 + 1);
            bundle.add(OscMessage(address.text, ",f").f(v));
        }
    }
}

void SenderLoop::addMidiCues(Bundle& bundle)
{
    std::uint32_t message = 0;
    while (shared_.popMidi(message)) {
        const unsigned status = message & 0xFF;
        const unsigned data1 = (message >> 8) & 0xFF;
        const unsigned data2 = (message >> 16) & 0xFF;
        const bool noteOn = (status & 0xF0) == 0x90 && data2 > 0;
        if (noteOn && data1 == 96) {
            bundle.add(OscMessage("/tazu/action/drop-impact", ","));
        } else if (noteOn && data1 >= kFirstCueNote && data1 < kFirstCueNote + kCueModeNames.size()) {
            bundle.add(OscMessage("/tazu/mode", ",s").s(kCueModeNames[data1 - kFirstCueNote]));
        } else if ((status & 0xF0) == 0xC0) {
            const NumberedAddress address("/tazu/preset/", static_cast<int>(data1));
            bundle.add(OscMessage(address.text, ","));
        }
    }
}

void SenderLoop::addHostTiming(Bundle& bundle, std::int64_t now, bool heartbeatDue)
{
    const std::int64_t stamp = shared_.stampNs.load(std::memory_order_relaxed);
    if (stamp <= 0 || now - stamp >= kFreshness) {
        return;
    }
    const double tempo = shared_.tempo.load(std::memory_order_relaxed);
    const int playing = shared_.playing.load(std::memory_order_relaxed) != 0 ? 1 : 0;

    if (tempo >= 20.0 && tempo <= 400.0 && (std::fabs(tempo - lastTempo_) > 0.001 || heartbeatDue)) {
        bundle.add(OscMessage("/tazu/bpm", ",f").f(static_cast<float>(tempo)));
        lastTempo_ = tempo;
    }

    const bool transportChanged = playing != lastTransport_;
    if (transportChanged || heartbeatDue) {
        bundle.add(OscMessage("/tazu/transport", ",i").i(playing));
    }
    lastTransport_ = playing;

    if (shared_.musicTimeValid.load(std::memory_order_relaxed) == 0) {
        return;
    }
    if (transportChanged || heartbeatDue || (playing != 0 && elapsed(lastBeat_, now, kBeatInterval))) {
        double position = shared_.projectTimeMusic.load(std::memory_order_relaxed);
        if (playing != 0 && tempo > 0.0) {
            const double age = static_cast<double>(std::max<std::int64_t>(0, now - stamp)) / 1e9;
            position += age * tempo / 60.0;
        }
        bundle.add(OscMessage("/tazu/beat", ",f").f(static_cast<float>(position)));
        lastBeat_ = now;
    }
}

// --- the thread ------------------------------------------------------------------------------

bool LinkSender::start(const char* source, const char* hostName)
{
    if (thread_.joinable()) {
        return true;
    }
    copyText(source_, sizeof source_, source);
    copyText(hostName_, sizeof hostName_, hostName);
    stopFlag_.store(false);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return false;
    }
    pthread_setname_np(thread_.native_handle(), "tazu.link");
    return true;
}

void LinkSender::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    stopFlag_.store(true);
    thread_.join();
}

void LinkSender::run()
{
    if (stopFlag_.load()) {
        return;
    }
    Udp udp;
    SenderLoop loop(*shared_, source_, hostName_);
    std::int64_t lastTargetCheck = kNever;
    while (!stopFlag_.load()) {
        const std::int64_t now = monotonicNs();
        if (elapsed(lastTargetCheck, now, kTargetCheckInterval)) {
            udp.retarget(resolveTarget()); // edits of link.conf apply within about 2 s
            lastTargetCheck = now;
        }
        if (const std::size_t size = loop.tick(now)) {
            udp.send(loop.datagram(), size);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace tazu
