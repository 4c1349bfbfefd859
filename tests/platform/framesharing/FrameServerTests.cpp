// The shared-memory frame server against its readers: the reader tool as another process would run
// it, and a reader in this process for the finer points (clients, a dead owner, growth).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/framesharing/FrameReader.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "support/Subprocess.hpp"
#include "tazu/kit/video/FrameConversion.hpp"

using namespace tazu;
using namespace std::chrono_literals;

namespace {

// Publishes frames through a FrameServer and reads them back in two ways: with a FrameReader in
// this process and with the reader tool run as a subprocess. A frame goes out in a fixed order:
// beginFrame hands over a slot, the caller fills it, and publishFrame makes it visible. Server and
// readers meet only through the source name, which is also turned into the name of an object under
// /dev/shm. The later tests end the owner, by destroying it or by killing its process, and check
// what attached readers and new servers then see.
const std::string readerTool = std::string(TAZU_BINARY_DIR) + "/tools/framereader/tazu-frame-reader";

// A source name no other test (or earlier run) uses.
std::string uniqueName(const std::string& label)
{
    // The process id keeps apart runs that overlap, the counter the calls within one run.
    static int counter = 0;
    return "test " + label + " " + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

struct ToolResult {
    int status = -1;
    std::string output;
};

ToolResult runReader(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{readerTool};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Subprocess tool(argv);
    ToolResult result;
    // Output is read to its end before the wait, since a tool blocked on a full pipe would never
    // exit.
    result.output = tool.readAll(20s);
    // An empty result becomes -1, which no exit status can equal, so it fails each status check.
    result.status = tool.wait(20s).value_or(-1);
    return result;
}

bool publishUniform(FrameServer& server, std::uint32_t w, std::uint32_t h, std::uint8_t value)
{
    auto* slot = server.beginFrame(w, h);
    if (slot == nullptr) {
        return false;
    }
    // The width is widened first so that the product is not computed in 32 bits. Alpha gets the
    // same value too, so a mix of two frames shows as unequal bytes.
    std::memset(slot, value, std::size_t{w} * h * 4);
    server.publishFrame();
    return true;
}

bool objectExists(const FrameServer& server)
{
    // The object name begins with a slash, so it joins the folder as it is.
    return std::filesystem::exists("/dev/shm" + server.objectName());
}

TEST(FrameServer, TestPatternPixelsReachTheReaderTool)
{
    auto name = uniqueName("pattern");
    auto server = FrameServer::create(name);
    ASSERT_TRUE(server);
    constexpr std::uint32_t w = 1920, h = 1080;
    // A full luma plane plus interleaved chroma at half its size: 1920 * 1080 * 3 / 2 = 3110400
    // bytes.
    std::vector<std::uint8_t> nv12(w * h * 3 / 2);
    FrameConversion::testPattern(nv12.data(), w, h, 0.0f);
    auto* slot = server->beginFrame(w, h);
    ASSERT_NE(slot, nullptr);
    FrameConversion::nv12ToBGRA(nv12.data(), w, h, slot);
    server->publishFrame();

    // Luma 48 and the bar's 235, each with U 208 and V 128: B, G, R, A.
    EXPECT_EQ(runReader({"pixel", name, "0", "0"}).output, "197 33 49 255\n");
    EXPECT_EQ(runReader({"pixel", name, "900", "0"}).output, "255 220 236 255\n");
    // Taken on the last row, where an error in the row length would have added up over 1079 rows.
    EXPECT_EQ(runReader({"pixel", name, "1019", "1079"}).output, "255 220 236 255\n");
    EXPECT_EQ(runReader({"size", name}).output, "1920x1080 frame 1\n");
    // Columns run from 0 to 1919, so 1920 is outside the frame and gives 1; an argument that is no
    // number gives 2.
    EXPECT_EQ(runReader({"pixel", name, "1920", "0"}).status, 1);
    EXPECT_EQ(runReader({"pixel", name, "x", "0"}).status, 2);

    auto listed = runReader({"list"}).output;
    EXPECT_NE(listed.find(name + "\t" + server->objectName() + "\talive\n"), std::string::npos) << listed;
}

TEST(FrameServer, NamesAreHexAndBounded)
{
    // Each byte becomes two hex digits: '.' is 2e, '/' is 2f and 'x' is 78. A slash in the source
    // name therefore never reaches the object name.
    EXPECT_EQ(FrameSharing::objectName("../x"), "/tazu-frames-2e2e2f78");
    EXPECT_EQ(FrameSharing::objectName("TAZU"), "/tazu-frames-54415a55");
    std::string back;
    ASSERT_TRUE(FrameSharing::sourceNameFromObject("tazu-frames-2e2e2f78", back));
    EXPECT_EQ(back, "../x");
    // Three digits do not make whole bytes.
    EXPECT_FALSE(FrameSharing::sourceNameFromObject("tazu-frames-2e2", back));
    EXPECT_FALSE(FrameSharing::sourceNameFromObject("tazu-frames-ZZ", back));
    EXPECT_FALSE(FrameServer::create(std::string(FrameSharing::maxSourceNameBytes + 1, 'a')));
    auto unique = uniqueName("long");
    // Padded to exactly the longest name allowed, the counterpart of the refusal one byte above
    // it.
    EXPECT_TRUE(FrameServer::create(unique + std::string(FrameSharing::maxSourceNameBytes - unique.size(), 'a')));
}

TEST(FrameServer, NoTornFrameUnderAFastWriter)
{
    auto name = uniqueName("torn");
    auto server = FrameServer::create(name);
    ASSERT_TRUE(server);
    // Published before the writer starts, so the readers have a frame from the beginning.
    ASSERT_TRUE(publishUniform(*server, 256, 256, 0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // The count and the deadline end the loop even if done is never set. Cut to a byte, n goes
        // 254, 255, 0, 1, so neighbouring frames always differ.
        for (std::uint32_t n = 1; !done && n < 5'000'000 && std::chrono::steady_clock::now() < deadline; ++n) {
            publishUniform(*server, 256, 256, static_cast<std::uint8_t>(n));
        }
    });
    auto uniform = [](const std::vector<std::uint8_t>& bytes) {
        return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return b == bytes[0]; });
    };

    auto reader = FrameReader::open(name);
    ASSERT_TRUE(reader);
    int copies = 0;
    for (int i = 0; i < 3000; ++i) {
        // A round may come back without a frame; it is not counted, and the check at the end asks
        // for at least one copy.
        if (auto frame = reader->latest()) {
            ++copies;
            ASSERT_TRUE(uniform(frame->bgra)) << "copy " << i;
        }
    }
    auto file = std::filesystem::temp_directory_path() / ("tazu-torn-" + std::to_string(::getpid()));
    for (int i = 0; i < 20; ++i) {
        if (runReader({"dump", name, file.string()}).status == 0) {
            std::ifstream in(file, std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            // The size is checked first, as a short dump could still be uniform.
            ASSERT_EQ(bytes.size(), 256u * 256 * 4);
            ASSERT_TRUE(uniform(bytes)) << "dump " << i;
            ++copies;
        }
    }
    done = true;
    writer.join();
    std::filesystem::remove(file);
    EXPECT_GT(copies, 0);
    // One frame was published before the thread began, so more than one proves that the writer
    // ran.
    EXPECT_GT(server->framesPublished(), 1u);
}

TEST(FrameServer, ClientsAreCountedByTheirLocks)
{
    auto name = uniqueName("clients");
    auto server = FrameServer::create(name);
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->hasClients());
    {
        auto first = FrameReader::open(name);
        auto second = FrameReader::open(name);
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(server->hasClients());
        // Dropping one reader must not hide the other, which still holds its lock.
        first.reset();
        EXPECT_TRUE(server->hasClients());
    }
    EXPECT_FALSE(server->hasClients());
    EXPECT_FALSE(FrameServer::create(name)) << "a live owner keeps its name";
}

TEST(FrameServer, SlotsGrowAndNeverShrink)
{
    auto name = uniqueName("grow");
    auto server = FrameServer::create(name);
    auto reader = FrameReader::open(name);
    ASSERT_TRUE(server && reader);
    EXPECT_FALSE(reader->latest()) << "no frame before the first";
    struct stat before {};
    // Up, then down, then back to the first size: the small frames after 640x360 show whether the
    // object shrinks.
    const std::tuple<std::uint32_t, std::uint32_t, std::uint8_t> frames[] = {
        {64, 64, 1}, {640, 360, 2}, {32, 16, 3}, {64, 64, 4}};
    for (auto [w, h, value] : frames) {
        ASSERT_TRUE(publishUniform(*server, w, h, value));
        auto frame = reader->latest();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, w);
        EXPECT_EQ(frame->height, h);
        EXPECT_EQ(frame->bgra.size(), std::size_t{w} * h * 4);
        EXPECT_EQ(frame->bgra.front(), value);
        struct stat now {};
        ASSERT_EQ(::stat(("/dev/shm" + server->objectName()).c_str(), &now), 0);
        EXPECT_GE(now.st_size, before.st_size);
        before = now;
    }
    // Room for two slots of the largest frame: 2 * 640 * 360 * 4 = 1843200 bytes after the header.
    EXPECT_GE(before.st_size, static_cast<off_t>(FrameSharing::headerSize + 2 * 640 * 360 * 4));
    EXPECT_EQ(server->beginFrame(0, 10), nullptr);
}

TEST(FrameServer, StopUnlinksAndReadersSeeIt)
{
    auto name = uniqueName("stop");
    auto server = FrameServer::create(name);
    ASSERT_TRUE(server);
    ASSERT_TRUE(publishUniform(*server, 8, 8, 9));
    auto reader = FrameReader::open(name);
    ASSERT_TRUE(reader && reader->latest());
    EXPECT_TRUE(objectExists(*server));
    // Kept in a string because the server that supplies the name is destroyed next.
    auto object = "/dev/shm" + server->objectName();
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(object));
    EXPECT_FALSE(reader->ownerAlive());
    // The reader is still attached, yet it must not go on serving the last frame.
    EXPECT_FALSE(reader->latest());
    EXPECT_FALSE(FrameReader::open(name));
    EXPECT_EQ(runReader({"size", name}).status, 1);
}

TEST(FrameServer, ADeadOwnersObjectIsReclaimedUnderItsName)
{
    auto name = uniqueName("killed");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The owner: publish one frame, say so, and wait to be killed.
        auto server = FrameServer::create(name);
        // The byte is sent after publishing, so once the parent reads 'y' the object and its frame
        // exist.
        char ok = server && publishUniform(*server, 16, 16, 0x40) ? 'y' : 'n';
        (void)!::write(ready[1], &ok, 1);
        // Bounded to about ten minutes, so the child ends by itself if the parent never kills it.
        for (int i = 0; i < 600; ++i) {
            ::sleep(1);
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // and not an endless wait.
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');

    auto reader = FrameReader::open(name);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->ownerAlive());
    EXPECT_EQ(runReader({"pixel", name, "0", "0"}).output, "64 64 64 64\n");
    EXPECT_FALSE(FrameServer::create(name)) << "the owner is alive";

    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(reader->ownerAlive());
    // A killed owner unlinks nothing, so its object is still listed.
    EXPECT_NE(runReader({"list"}).output.find(name + "\t"), std::string::npos);

    auto restarted = FrameServer::create(name);
    ASSERT_TRUE(restarted) << "the dead owner's name is taken over";
    EXPECT_FALSE(reader->latest()) << "the old frame is gone";
    ASSERT_TRUE(publishUniform(*restarted, 16, 16, 0x41));
    // This is the reader opened under the killed owner; it now finds the new owner without being
    // reopened.
    EXPECT_TRUE(reader->ownerAlive());
    auto frame = reader->latest();
    ASSERT_TRUE(frame) << "a reader attached before the restart sees the new frames";
    EXPECT_EQ(frame->bgra.front(), 0x41);
    // The last pixel of the 16x16 frame; 0x41 is 65.
    EXPECT_EQ(runReader({"pixel", name, "15", "15"}).output, "65 65 65 65\n");
}

} // namespace
