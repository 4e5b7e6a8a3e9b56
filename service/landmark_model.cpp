#include "service/landmark_model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "posix/file_io.h"
#include "posix/unique_fd.h"

namespace quill::service {
namespace {

// The landmark model dlib ships is 95 MiB; anything far larger is not one.
constexpr std::size_t kMaxModelBytes = std::size_t{1} << 30;

struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// dlib's serialization. Each integer is a control byte (its low bits the count of little-endian
// bytes that follow, 0x80 the sign for signed types) and each floating-point number a signed
// 64-bit mantissa and a signed 16-bit power of two.
class Reader {
  public:
    // Bytes already in memory.
    explicit Reader(std::string_view bytes)
        : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    // A file of `size` bytes, read through a window: the whole file in memory, or mapped, would
    // count its 95 MB in the service's peak resident size on top of the model itself.
    Reader(int fd, std::size_t size, std::size_t window)
        : fd_(fd), unread_(size), buffer_(std::max<std::size_t>(window, 64)) {
        at_ = end_ = buffer_.data();
    }

    // What the file still holds, read or not.
    std::size_t Left() const { return InWindow() + unread_; }

    // Inlined: called 33 million times, and the call cost as much as the decoding.
    template <class T>
    [[gnu::always_inline]] T Integer(const char* what) {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
        if (InWindow() < 9 && unread_ != 0) {
            Refill();
        }
        if (at_ == end_) {
            throw Malformed(std::string("the file ends inside ") + what);
        }
        const auto control = static_cast<unsigned char>(*at_++);
        const bool negative = std::is_signed_v<T> && (control & 0x80) != 0;
        // Unsigned values keep the sign bit in the count, so that a signed one misread as
        // unsigned is an error rather than a different number.
        const unsigned size = std::is_signed_v<T> ? control & 0x0Fu : control & 0x8Fu;
        if (size == 0 || size > sizeof(T)) {
            throw Malformed(std::string("a malformed number in ") + what);
        }
        if (InWindow() < size) {
            throw Malformed(std::string("the file ends inside ") + what);
        }
        std::uint64_t magnitude = 0;
        if (std::endian::native == std::endian::little && InWindow() >= 8) {
            // Eight bytes at once, little-endian as the file is, less those not ours.
            std::memcpy(&magnitude, at_, 8);
            if (size < 8) {
                magnitude &= (std::uint64_t{1} << (8 * size)) - 1;
            }
        } else {
            for (unsigned i = size; i-- > 0;) {
                magnitude = (magnitude << 8) | static_cast<unsigned char>(at_[i]);
            }
        }
        at_ += size;
        // As dlib reads them: the magnitude in T's own width, then negated, wrapping as dlib's
        // arithmetic does (here without its overflow on the most negative value).
        return static_cast<T>(negative ? ~magnitude + 1 : magnitude);
    }

    [[gnu::always_inline]] float Float(const char* what) {
        const auto mantissa = Integer<std::int64_t>(what);
        const auto exponent = Integer<std::int16_t>(what);
        // dlib's markers for the values a mantissa cannot hold.
        constexpr std::int16_t kInfinity = 32000;
        constexpr std::int16_t kMinusInfinity = 32001;
        if (exponent < kInfinity) {
            // What ldexp gives, without its call: the float mantissa times a power of two is
            // exact in a double, and the one rounding to float is the one ldexp makes.
            const float rounded = static_cast<float>(mantissa);
            if (exponent >= -1000 && exponent <= 1000) {
                const auto power =
                    std::bit_cast<double>(static_cast<std::uint64_t>(exponent + 1023) << 52);
                return static_cast<float>(static_cast<double>(rounded) * power);
            }
            return std::ldexp(rounded, exponent);
        }
        if (exponent == kInfinity) {
            return std::numeric_limits<float>::infinity();
        }
        if (exponent == kMinusInfinity) {
            return -std::numeric_limits<float>::infinity();
        }
        return std::numeric_limits<float>::quiet_NaN();
    }

    // A count of items that each take at least `leastBytes`, bounded by what the file still
    // holds, so that a corrupt count cannot reserve memory the file could never fill.
    std::size_t Count(const char* what, std::size_t leastBytes) {
        const auto count = Integer<unsigned long>(what);
        if (count > Left() / leastBytes) {
            throw Malformed(std::string("more ") + what + " than the file holds");
        }
        return static_cast<std::size_t>(count);
    }

    // The size of a column of numbers, whose numbers follow.
    long ColumnSize(const char* what) {
        auto rows = Integer<long>(what);
        auto cols = Integer<long>(what);
        // dlib's newer format writes the sizes negated.
        if (rows < 0 || cols < 0) {
            rows = -rows;
            cols = -cols;
        }
        if (cols != 1 || rows < 0 || static_cast<unsigned long>(rows) > Left() / 4) {
            throw Malformed(std::string("a malformed column of ") + what);
        }
        return rows;
    }

    std::uint32_t Index(const char* what) {
        const auto index = Integer<unsigned long>(what);
        if (index > std::numeric_limits<std::uint32_t>::max()) {
            throw Malformed(std::string("an index past any size in ") + what);
        }
        return static_cast<std::uint32_t>(index);
    }

  private:
    std::size_t InWindow() const { return static_cast<std::size_t>(end_ - at_); }

    // Moves what is left in the window to its start and fills the rest from the file.
    [[gnu::noinline]] void Refill() {
        const std::size_t kept = InWindow();
        std::memmove(buffer_.data(), at_, kept);
        std::size_t filled = kept;
        while (filled < buffer_.size() && unread_ != 0) {
            const ssize_t got = posix::ReadSome(fd_, buffer_.data() + filled,
                                                std::min(buffer_.size() - filled, unread_));
            if (got < 0) {
                throw Malformed(std::string("the file cannot be read: ") + std::strerror(errno));
            }
            if (got == 0) {
                unread_ = 0;  // it shrank while read: it ends here
                break;
            }
            filled += static_cast<std::size_t>(got);
            unread_ -= static_cast<std::size_t>(got);
        }
        at_ = buffer_.data();
        end_ = at_ + filled;
    }

    const char* at_ = nullptr;
    const char* end_ = nullptr;
    int fd_ = -1;
    std::size_t unread_ = 0;  // bytes of the file not yet in the window
    std::vector<char> buffer_;
};

// Smallest encodings: an unsigned number 2 bytes, a float 4, a split 8, a tree 2 empty counts.
constexpr std::size_t kLeastInteger = 2;
constexpr std::size_t kLeastFloat = 4;
constexpr std::size_t kLeastSplit = 2 * kLeastInteger + kLeastFloat;
constexpr std::size_t kLeastTree = 2 * kLeastInteger;

// The leaves are 65 MB written once at start: in 2 MB pages that is a few dozen page faults
// rather than sixteen thousand, which in a virtual machine cost more than the reading itself.
void AdviseHugePages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) {
        // Only advice: without huge pages the same memory comes in small ones.
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

}  // namespace

std::optional<std::string> LandmarkModel::Parse(std::string_view bytes, LandmarkModel& model) {
    Reader in(bytes);
    return ParseFrom(in, model);
}

template <class Source>
std::optional<std::string> LandmarkModel::ParseFrom(Source& in, LandmarkModel& model) {
    LandmarkModel read;
    try {
        if (in.template Integer<int>("the version") != 1) {
            throw Malformed("not a landmark model of version 1");
        }
        const long numbers = in.ColumnSize("the mean shape");
        read.initialShape_.set_size(numbers);
        for (long i = 0; i < numbers; ++i) {
            read.initialShape_(i) = in.Float("the mean shape");
        }
        if (numbers == 0 || numbers % 2 != 0) {
            throw Malformed("the mean shape has no points or half a point");
        }
        // Each number takes at least kLeastFloat bytes, so this never has to grow.
        read.leaves_.reserve(in.Left() / kLeastFloat);
        AdviseHugePages(read.leaves_.data(), read.leaves_.capacity() * sizeof(float));
        read.forests_.resize(in.Count("levels", kLeastInteger));
        for (auto& forest : read.forests_) {
            forest.resize(in.Count("trees", kLeastTree));
            for (Tree& tree : forest) {
                const std::size_t splits = in.Count("splits", kLeastSplit);
                tree.firstSplit = read.splits_.size();
                tree.splits = static_cast<std::uint32_t>(splits);  // bounded by the file's size / 8
                for (std::size_t i = 0; i < splits; ++i) {
                    Split split{};
                    split.first = in.Index("a split");
                    split.second = in.Index("a split");
                    split.threshold = in.Float("a split");
                    read.splits_.push_back(split);
                }
                // A full binary tree: every split has two children, the last level leaves.
                if (in.Count("leaves", 2 * kLeastInteger) != splits + 1) {
                    throw Malformed("a tree whose leaves do not match its splits");
                }
                tree.firstLeaf = read.leaves_.size();
                for (std::size_t leaf = 0; leaf <= splits; ++leaf) {
                    if (in.ColumnSize("a leaf") != numbers) {
                        throw Malformed("a leaf moves a different number of points");
                    }
                    for (long i = 0; i < numbers; ++i) {
                        read.leaves_.push_back(in.Float("a leaf"));
                    }
                }
            }
        }
        read.anchors_.resize(in.Count("levels of feature anchors", kLeastInteger));
        for (auto& anchors : read.anchors_) {
            anchors.resize(in.Count("feature anchors", kLeastInteger));
            for (auto& anchor : anchors) {
                anchor = in.template Integer<unsigned long>("a feature anchor");
                if (anchor >= read.NumParts()) {
                    throw Malformed("a feature anchored to a point the model does not have");
                }
            }
        }
        read.deltas_.resize(in.Count("levels of feature offsets", kLeastInteger));
        for (auto& deltas : read.deltas_) {
            deltas.resize(in.Count("feature offsets", 2 * kLeastFloat));
            for (auto& delta : deltas) {
                delta.x() = in.Float("a feature offset");
                delta.y() = in.Float("a feature offset");
            }
        }
        if (read.anchors_.size() != read.forests_.size() ||
            read.deltas_.size() != read.forests_.size()) {
            throw Malformed("the levels of trees and of features differ in number");
        }
        for (std::size_t level = 0; level < read.forests_.size(); ++level) {
            const std::size_t features = read.anchors_[level].size();
            if (read.deltas_[level].size() != features) {
                throw Malformed("features with anchors but no offsets");
            }
            for (const Tree& tree : read.forests_[level]) {
                for (std::size_t i = tree.firstSplit; i < tree.firstSplit + tree.splits; ++i) {
                    if (read.splits_[i].first >= features || read.splits_[i].second >= features) {
                        throw Malformed("a split compares a feature its level does not have");
                    }
                }
            }
        }
        if (in.Left() != 0) {
            throw Malformed("bytes after the model");
        }
    } catch (const Malformed& e) {
        return e.what();
    }
    model = std::move(read);
    return std::nullopt;
}

std::optional<std::string> LandmarkModel::Read(const std::string& path, LandmarkModel& model,
                                               std::size_t windowBytes) {
    const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        return "cannot open the landmark model " + path + ": " + std::strerror(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return "the landmark model " + path + " is not a file";
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size > kMaxModelBytes) {
        return "the landmark model " + path + " is too large to be one";
    }
    Reader in(fd.get(), size, windowBytes);
    if (auto problem = ParseFrom(in, model)) {
        return "the landmark model " + path + " cannot be used: " + *problem;
    }
    return std::nullopt;
}

}  // namespace quill::service
