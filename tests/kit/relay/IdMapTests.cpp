#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "tazu/kit/relay/IdMap.hpp"

namespace tazu {
namespace {

std::map<std::int64_t, std::string> contents(const IdMap<std::string>& map)
{
    std::map<std::int64_t, std::string> out;
    for (const auto& [id, value] : map) {
        EXPECT_TRUE(out.emplace(id, value).second) << "id " << id << " listed twice";
    }
    return out;
}

// Connections come and go as an audience does: ids rise, old ones leave in any order, and runs of
// ids that share home slots (a multiple of the size apart) wrap around the array's end. After every
// step the table holds exactly what a reference map holds, and finds each entry.
TEST(IdMap, HoldsWhatAReferenceMapHoldsThroughJoinsAndLeaves)
{
    struct Case {
        const char* name;
        std::int64_t stride; // between consecutive new ids
    };
    for (const Case& c : {Case{"rising ids", 1}, Case{"ids sharing home slots", 64}, Case{"scattered ids", 7919}}) {
        std::mt19937 random(42);
        IdMap<std::string> map;
        std::map<std::int64_t, std::string> reference;
        std::int64_t nextId = 60; // near a power of two: clusters cross the array's end
        for (int step = 0; step < 20000; ++step) {
            bool join = reference.size() < 20 || random() % 100 < 55;
            if (join) {
                std::int64_t id = nextId;
                nextId += c.stride;
                map[id] = std::to_string(id);
                reference[id] = std::to_string(id);
            } else {
                auto victim = std::next(reference.begin(), static_cast<long>(random() % reference.size()));
                ASSERT_EQ(map.erase(victim->first), 1u) << c.name;
                reference.erase(victim);
            }
            if (step % 97 == 0 || reference.size() < 30) {
                ASSERT_EQ(contents(map), reference) << c.name << " at step " << step;
                for (const auto& [id, value] : reference) {
                    auto found = map.find(id);
                    ASSERT_NE(found, map.end()) << c.name << " lost " << id;
                    ASSERT_EQ(found->second, value);
                }
            }
            ASSERT_EQ(map.size(), reference.size());
        }
        EXPECT_EQ(map.erase(nextId), 0u) << "an id never given";
        EXPECT_EQ(map.find(nextId), map.end());
    }
}

TEST(IdMap, EntriesAreMadeOnceAndOwnedValuesGoWithTheirEntry)
{
    IdMap<std::shared_ptr<int>> map;
    auto value = std::make_shared<int>(7);
    EXPECT_TRUE(map.emplace(3, value).second);
    EXPECT_FALSE(map.emplace(3, std::make_shared<int>(8)).second) << "the first value stays";
    EXPECT_EQ(*map.at(3), 7);
    EXPECT_EQ(map[4], nullptr) << "made with the default value";
    EXPECT_EQ(map.count(4), 1u);
    map.erase(map.find(3));
    EXPECT_EQ(value.use_count(), 1) << "the erased entry let go of its value";
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.begin(), map.end());
}

} // namespace
} // namespace tazu
