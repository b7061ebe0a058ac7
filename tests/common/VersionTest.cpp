// Library version, packed versions, features and model names.
#include "aDefs.h"
#include "aVersion.h"
#include "kx_version.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Version, LibraryVersionAndString)
{
    EXPECT_EQ(KX_VERSION_MAJOR, aVersion_GetMajor());
    EXPECT_EQ(KX_VERSION_MINOR, aVersion_GetMinor());
    EXPECT_EQ(uint32_t(KX_VERSION_PATCH), aVersion_GetPatch());
    EXPECT_STREQ(KX_VERSION_TEXT, aVersion_GetString());
    // On two const char pointers EXPECT_EQ compares addresses and not text, so this requires each
    // call to hand out the same stored string.
    EXPECT_EQ(aVersion_GetString(), aVersion_GetString());
}

TEST(Version, StringIsFormattedOnceAcrossThreads)
{
    std::vector<const char*> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The vector has its full size before any thread starts, so each thread writes its own
        // element without a lock. The index is captured by value because the loop goes on changing
        // i.
        threads.emplace_back([&seen, i] { seen[i] = aVersion_GetString(); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (const char* text : seen) {
        EXPECT_STREQ(KX_VERSION_TEXT, text);
    }
}

TEST(Version, PackAndParseBothLayouts)
{
    struct Case {
        uint8_t major, minor, patch;
        uint32_t packed;
        bool legacy;
    };
    // The legacy layout holds major and minor in one nibble each and the patch in the low 24 bits:
    // 2.14.7 gives 0x2E000007. From 2.15 on, 0x2F fills the top byte and each part gets a byte of
    // its own: 2.15.0 gives 0x2F020F00.
    const Case cases[] = {
        {2, 14, 7, 0x2E000007u, true},     {2, 15, 0, 0x2F020F00u, false},
        {3, 1, 2, 0x2F030102u, false},     {1, 0, 255, 0x100000FFu, true},
        {2, 255, 255, 0x2F02FFFFu, false},
    };
    for (const Case& c : cases) {
        const uint32_t packed = aVersion_Pack(c.major, c.minor, c.patch);
        EXPECT_EQ(c.packed, packed) << std::hex << c.packed;
        EXPECT_EQ(c.legacy, aVersion_IsLegacyFormat(packed)) << std::hex << packed;
        EXPECT_EQ(c.major, aVersion_ParseMajor(packed)) << std::hex << packed;
        EXPECT_EQ(c.minor, aVersion_ParseMinor(packed)) << std::hex << packed;
        EXPECT_EQ(c.patch, aVersion_ParsePatch(packed)) << std::hex << packed;
    }
}

TEST(Version, LegacyBoundaryAndWidePatch)
{
    EXPECT_TRUE(aVersion_IsLegacyFormat(0x2EFFFFFFu));
    EXPECT_FALSE(aVersion_IsLegacyFormat(0x2F000000u));
    EXPECT_FALSE(aVersion_IsLegacyFormat(0xFFFFFFFFu));
    // The legacy patch field is 24 bits wide, so parsing must not cut it to the single byte that
    // the newer layout has.
    EXPECT_EQ(0x123456u, aVersion_ParsePatch(0x21123456u));
}

TEST(Version, ParseStringFormatsAndReportsFullLength)
{
    char buffer[16];
    EXPECT_EQ(6, aVersion_ParseString(0x2F020F00u, buffer, sizeof(buffer)));
    EXPECT_STREQ("2.15.0", buffer);
    char tiny[4];
    // The result is the length of the whole text without its terminator, whatever fits: four bytes
    // hold "2.1" and the zero, yet 6 is returned.
    EXPECT_EQ(6, aVersion_ParseString(0x2F020F00u, tiny, sizeof(tiny)));
    EXPECT_STREQ("2.1", tiny);
    EXPECT_EQ(6, aVersion_ParseString(0x2F020F00u, nullptr, 10));
}

TEST(Version, IsAtLeastComparesMajorMinorPatch)
{
    EXPECT_TRUE(aVersion_IsAtLeast(KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH));
    EXPECT_FALSE(aVersion_IsAtLeast(KX_VERSION_MAJOR, KX_VERSION_MINOR, KX_VERSION_PATCH + 1));
    EXPECT_TRUE(aVersion_IsAtLeast(KX_VERSION_MAJOR - 1, 99, 99));
    EXPECT_FALSE(aVersion_IsAtLeast(KX_VERSION_MAJOR + 1, 0, 0));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 10, 4));
    // Minor is compared as a number and before patch: 9 is below 10, so a patch of 255 cannot make
    // up for it.
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 9, 255, 2, 10, 0));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 255, 255));
}

TEST(Version, FeatureListHasALinePerFeatureOfTheTable)
{
    std::string expected;
    for (size_t i = 0; i < aDefs_GetFeatureCount(); ++i) {
        const aFeature* feature = aDefs_GetFeature(i);
        ASSERT_NE(nullptr, feature);
        EXPECT_TRUE(aVersion_HasFeature(feature->name)) << feature->name;
        // The newline goes in front of each entry but the first, so the expected list has none at
        // its end.
        expected += std::string(i ? "\n" : "") + feature->name + " - " + feature->description;
    }
    EXPECT_EQ(nullptr, aDefs_GetFeature(aDefs_GetFeatureCount()));
    EXPECT_FALSE(aVersion_HasFeature("version")) << "names are case-sensitive";
    EXPECT_FALSE(aVersion_HasFeature(""));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(expected, list);
    EXPECT_EQ(aErrNone, aVersion_DestroyFeatureList(&list));
    EXPECT_EQ(nullptr, list);
    // The first destroy set the pointer to null, so a repeated call is refused as a bad parameter
    // and frees nothing twice.
    EXPECT_EQ(aErrParam, aVersion_DestroyFeatureList(&list));
    EXPECT_EQ(aErrParam, aVersion_DestroyFeatureList(nullptr));
}

TEST(ModelNames, NamedModelsHaveDistinctNames)
{
    std::set<std::string> names;
    int named = 0;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int code = 0; code < 256; ++code) {
        const std::string name = aDefs_GetModelName(static_cast<uint8_t>(code));
        EXPECT_FALSE(name.empty()) << code;
        if (name != aDEFS_UNKNOWN_MODEL_NAME) {
            names.insert(name);
            ++named;
        }
    }
    EXPECT_GT(named, 0);
    // The set drops duplicates, so its size falls below the count as soon as two codes share a
    // name.
    EXPECT_EQ(size_t(named), names.size());
}

} // namespace
