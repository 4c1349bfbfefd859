// The frame ring as the host meets it: what a well-behaved web process writes comes out whole, and
// what a hostile one leaves in a slot header, or sends in place of a sealed body, is refused without
// reading outside the slot or the body.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/webextension/FrameRing.hpp"

namespace tazu {
namespace {

constexpr FrameRing::Layout small{2, 64, 100};

// A ring in a real memory object: the writer on a mapping, the reader on the descriptor.
struct Ring {
    int fd = ::memfd_create("frame-ring-test", MFD_CLOEXEC);
    unsigned char* memory = nullptr;
    std::size_t size = small.totalSize();
    FrameRing::Producer producer{map(), small};
    FrameRing::Consumer consumer{fd, small};

    Ring() { FrameRing::initialise(memory, small); }
    ~Ring()
    {
        ::munmap(memory, size);
        ::close(fd);
    }

    unsigned char* map()
    {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        memory = static_cast<unsigned char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        EXPECT_NE(memory, MAP_FAILED);
        return memory;
    }

    // The slot header as the web process may scribble on it: state, url length, body length, sequence.
    template <typename T> void poke(std::uint32_t slot, std::size_t offset, T value)
    {
        std::memcpy(memory + small.slotHeadersOffset() + slot * 64 + offset, &value, sizeof value);
    }
};

TEST(FrameRing, FramesComeOutWholeAndFreeTheirSlots)
{
    Ring ring;
    ASSERT_EQ(FrameRing::readLayout(ring.memory, ring.size)->bodyCapacity, 100u);
    for (int round = 0; round < 5; ++round) { // more frames than slots: each take frees its slot
        std::string body(100, static_cast<char>('a' + round));
        auto written = ring.producer.write("tazu-frame://out/f?w=1", body.data(), body.size());
        ASSERT_EQ(written.outcome, FrameRing::Producer::Outcome::written);
        auto taken = ring.consumer.take(written.slot, written.sequence);
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->url, "tazu-frame://out/f?w=1");
        EXPECT_EQ(taken->body, body);
        EXPECT_FALSE(ring.consumer.take(written.slot, written.sequence)) << "taken once";
    }
}

TEST(FrameRing, AFullRingAndOversizedPostsAreRefusedByTheWriter)
{
    Ring ring;
    const char body[1] = {1};
    EXPECT_EQ(ring.producer.write("u", body, 1).outcome, FrameRing::Producer::Outcome::written);
    auto second = ring.producer.write("u", body, 1);
    EXPECT_EQ(second.outcome, FrameRing::Producer::Outcome::written);
    EXPECT_EQ(ring.producer.write("u", body, 1).outcome, FrameRing::Producer::Outcome::full);
    ASSERT_TRUE(ring.consumer.take(second.slot, second.sequence));
    EXPECT_EQ(ring.producer.write("u", body, 1).outcome, FrameRing::Producer::Outcome::written);

    Ring fresh;
    std::string big(101, 'x');
    EXPECT_EQ(fresh.producer.write("u", big.data(), big.size()).outcome, FrameRing::Producer::Outcome::tooLarge);
    EXPECT_EQ(fresh.producer.write(std::string(65, 'u'), body, 1).outcome, FrameRing::Producer::Outcome::tooLarge);
}

TEST(FrameRing, TheHostRefusesWhatAHostileWriterLeaves)
{
    const struct {
        const char* name;
        std::size_t offset;
        std::uint64_t value;
        int size;
        bool slotFreed;
    } cases[] = {
        {"url longer than its area", 4, 65, 4, true},
        {"url length at the top of the range", 4, 0xFFFFFFFFu, 4, true},
        {"body longer than its area", 8, 101, 8, true},
        {"body length that wraps", 8, ~std::uint64_t{0}, 8, true},
        {"slot not marked ready", 0, FrameRing::slotWriting, 4, false},
        {"another sequence", 16, 99, 8, false},
    };
    for (const auto& c : cases) {
        Ring ring;
        const char body[3] = {1, 2, 3};
        auto written = ring.producer.write("tazu-frame://out/f", body, 3);
        if (c.size == 4) {
            ring.poke(written.slot, c.offset, static_cast<std::uint32_t>(c.value));
        } else {
            ring.poke(written.slot, c.offset, c.value);
        }
        EXPECT_FALSE(ring.consumer.take(written.slot, written.sequence)) << c.name;
        // A slot with impossible lengths goes back to the writer; one that is not (yet) the named
        // frame is left alone.
        ring.producer.write("u", body, 1);
        EXPECT_EQ(ring.producer.write("u", body, 1).outcome == FrameRing::Producer::Outcome::written, c.slotFreed)
            << c.name;
    }
    {
        // The whole object punched empty under the reader: nothing taken, and no fault.
        Ring ring;
        const char body[3] = {1, 2, 3};
        auto written = ring.producer.write("tazu-frame://out/f", body, 3);
        ASSERT_EQ(::fallocate(ring.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(ring.size)),
                  0);
        EXPECT_FALSE(ring.consumer.take(written.slot, written.sequence));
    }
    Ring ring;
    EXPECT_FALSE(ring.consumer.take(2, 1)) << "slot out of range";
    EXPECT_FALSE(ring.consumer.take(~std::uint64_t{0}, 1)) << "slot out of range";
}

TEST(FrameRing, TheWriterRefusesAHeaderItCannotUse)
{
    Ring ring;
    EXPECT_FALSE(FrameRing::readLayout(ring.memory, ring.size - 1)) << "larger than the mapping";
    EXPECT_FALSE(FrameRing::readLayout(ring.memory, 8));
    for (std::uint64_t offset : {0u, 4u, 8u}) {
        Ring broken;
        std::uint32_t bad = offset == 8 ? 100000 : 0;
        std::memcpy(broken.memory + offset, &bad, sizeof bad);
        EXPECT_FALSE(FrameRing::readLayout(broken.memory, broken.size)) << offset;
    }
}

// A post no slot can hold comes in a memory object of the web process's making: the host takes it
// only when its seals fix its size and content, keeps it where it is, and never reads (nor waits
// on) anything else.
TEST(FrameRing, ASealedBodyComesOutWholeAndNothingElseIsRead)
{
    const std::string body(10000, 'b');
    for (std::uint64_t size : {0u, 1u, 10000u}) {
        int fd = FrameRing::sealedBody(body.data(), size);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(FrameRing::sealedBodySize(fd), size);
        auto mapped = FrameRing::mapSealedBody(fd, size);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(::write(fd, "x", 1), -1) << "sealed against writing";
        EXPECT_NE(::ftruncate(fd, static_cast<off_t>(size) + 1), 0) << "sealed against resizing";
        ::close(fd);
        EXPECT_EQ(std::string(mapped.get(), size), body.substr(0, size)) << "kept while mapped";
    }
    const struct {
        const char* name;
        int seals;
    } memoryObjects[] = {
        {"not sealed", 0},
        {"open to writing", F_SEAL_SHRINK | F_SEAL_GROW},
        {"open to shrinking", F_SEAL_GROW | F_SEAL_WRITE},
        {"open to growing", F_SEAL_SHRINK | F_SEAL_WRITE},
    };
    for (const auto& c : memoryObjects) {
        int fd = ::memfd_create("sealed-body-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, c.seals), 0) << c.name;
        EXPECT_FALSE(FrameRing::sealedBodySize(fd)) << c.name;
        ::close(fd);
    }
    {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        EXPECT_FALSE(FrameRing::sealedBodySize(ends[0])) << "a pipe, whose reader would wait";
        ::close(ends[0]);
        ::close(ends[1]);
    }
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(::write(::fileno(file), body.data(), body.size()), static_cast<ssize_t>(body.size()));
    EXPECT_FALSE(FrameRing::sealedBodySize(::fileno(file))) << "a file";
    std::fclose(file);
}

} // namespace
} // namespace tazu
