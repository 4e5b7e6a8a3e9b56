// Replies as large as the service may legitimately send must fit the default budget and cap.
#include <gtest/gtest.h>

#include <string>

#include "app/merge_reply.h"
#include "json/json_document.h"
#include "json/script_engine.h"

namespace quill {
namespace {

// A linear congruential step on seed picks each character, so the same size and seed always give
// the same text, and different seeds give different marks.
std::string Base64Like(std::size_t size, unsigned seed) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, 'A');
    for (char& c : text) {
        seed = seed * 1103515245U + 12345U;
        // The shift drops the low bits of seed, and % 64 picks one of the 64 alphabet characters.
        c = kAlphabet[(seed >> 16) % 64];
    }
    return text;
}

TEST(LargeReply, TwentyMegabytePictureWithinTheDefaultLimits) {
    const EngineLimits limits = CurrentEngineLimits();
    // Checks that no limits from another test are still in force, so the default budget really
    // applies here.
    ASSERT_EQ(limits.timeBudget, DefaultEngineLimits().timeBudget);
    const std::string image = Base64Like(std::size_t{20} << 20, 1);
    JsonDocument global;
    EXPECT_EQ(MergeImageText(global,
                             "{\"errno\":0,\"msg\":\"success\",\"data\":{\"result\":{"
                             "\"merge_image\":\"" +
                                 image + "\"}}}"),
              image);
    // PeakHeapBytes is the engine's high-water mark during the merge, which must stay within the
    // default cap.
    EXPECT_LE(global.engine()->PeakHeapBytes(), limits.heapCap);
}

TEST(LargeReply, TwentyMegabytesOfManyMembersWithinTheDefaultLimits) {
    std::string faces;
    // Faces are added until the text reaches 20 MiB, so the number of faces follows from the size
    // of each one.
    for (unsigned i = 0; faces.size() < (std::size_t{20} << 20); ++i) {
        faces += (i == 0 ? "" : ",");
        faces += "{\"id\":" + std::to_string(i) + ",\"mark\":\"" + Base64Like(1000, i) + "\"}";
    }
    const std::string reply =
        "{\"data\":{\"faces\":[" + faces + "],\"result\":{\"merge_image\":\"done\"}}}";
    JsonDocument global;
    EXPECT_EQ(MergeImageText(global, reply), "done");
    // The reply stays parsed in global, so its top-level members can be counted after the merge.
    EXPECT_GT(global.Count(), 0);
}

}  // namespace
}  // namespace quill
