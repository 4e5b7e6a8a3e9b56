// What a PNG whose chunk claims more bytes than the file holds costs: nothing at all. The file
// is refused before libpng is started, so no claim, however large, can make it reserve memory.
// Reserved memory that is never touched does not show in the resident size, so every request to
// malloc is counted instead; this program replaces malloc for that, and only this program.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/picture_decode.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILL_MALLOC_REPLACED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_MALLOC_REPLACED 0
#endif
#endif
#ifndef QUILL_MALLOC_REPLACED
#define QUILL_MALLOC_REPLACED 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> requests{0};
std::atomic<std::size_t> largest{0};

void Count(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) {
        requests.fetch_add(1, std::memory_order_relaxed);
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
}

}  // namespace

#if QUILL_MALLOC_REPLACED
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);

void* malloc(std::size_t size) {
    Count(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Count(count * size);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
    Count(size);
    return __libc_realloc(pointer, size);
}
}
#endif

namespace quill {
namespace {

using ByteVector = std::vector<std::uint8_t>;

void PutBigEndian(ByteVector& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A chunk of `type` with these contents and its checksum.
void PutChunk(ByteVector& out, const char* type, const ByteVector& data) {
    PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
    ByteVector named(type, type + 4);
    named.insert(named.end(), data.begin(), data.end());
    out.insert(out.end(), named.begin(), named.end());
    const uLong sum = crc32(0, named.data(), static_cast<uInt>(named.size()));
    PutBigEndian(out, static_cast<std::uint32_t>(sum));
}

// The signature and the header of a 1 x 1 RGB picture, then a chunk of `type` that claims
// `claimed` bytes and holds 13.
ByteVector ClaimingChunk(const char* type, std::uint32_t claimed) {
    ByteVector png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PutChunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
    PutBigEndian(png, claimed);
    png.insert(png.end(), type, type + 4);
    const std::string rest("k\0bcdefghijkl", 13);
    png.insert(png.end(), rest.begin(), rest.end());
    return png;
}

struct Counted {
    std::size_t requests;
    std::size_t largest;
};

Counted CountDecode(const ByteVector& png) {
    requests = 0;
    largest = 0;
    counting = true;
    const bool empty = DecodePng(png.data(), png.size()).Empty();
    counting = false;
    EXPECT_TRUE(empty);
    return {requests, largest};
}

TEST(PngMemory, AChunkClaimingMoreThanTheFileHoldsReservesNothing) {
    if (!QUILL_MALLOC_REPLACED) {
        GTEST_SKIP() << "the sanitizer owns malloc in this build; nothing can be counted";
    }
    // The counting itself works: a whole picture costs requests.
    ByteVector whole{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    PutChunk(whole, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 2, 0, 0, 0});
    uLongf packedSize = 64;
    ByteVector packed(packedSize);
    const Bytef row[4] = {0, 1, 2, 3};
    ASSERT_EQ(compress(packed.data(), &packedSize, row, sizeof row), Z_OK);
    packed.resize(packedSize);
    PutChunk(whole, "IDAT", packed);
    PutChunk(whole, "IEND", {});
    counting = true;
    requests = 0;
    const RgbaPicture picture = DecodePng(whole.data(), whole.size());
    counting = false;
    ASSERT_EQ(picture.width, 1);
    ASSERT_GT(requests.load(), 0u);

    struct Case {
        const char* name;
        const char* type;
        std::uint32_t claimed;
    };
    const Case cases[] = {
        {"text chunk claiming 2 GiB", "tEXt", 0x7FFFFFFF},
        {"compressed text chunk claiming 100 MB", "zTXt", 100000000},
        {"colour profile claiming 2 GiB", "iCCP", 0x7FFFFFFF},
        {"chunk of a kind nobody knows claiming 2 GiB", "quIL", 0x7FFFFFFF},
        {"pixel data claiming 2 GiB", "IDAT", 0x7FFFFFFF},
        {"palette claiming 1 MB", "PLTE", 1000000},
        {"text chunk claiming a few bytes more than the file holds", "tEXt", 14},
    };
    for (const Case& c : cases) {
        const Counted counted = CountDecode(ClaimingChunk(c.type, c.claimed));
        EXPECT_EQ(counted.requests, 0u) << c.name << ": largest request " << counted.largest;
    }
}

}  // namespace
}  // namespace quill
