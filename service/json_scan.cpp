/*
 * Scans JSON without recursion, keeping a stack of open containers, and reports keys, strings,
 * scalars and container edges to a handler as views into the original text. Run alternates between
 * expecting a value and expecting a comma, a closing bracket or the end; Member reads each object
 * key and its colon before the value. Strings are only checked during the scan.
 * UnescapeJsonInPlace decodes afterwards, writing over the raw text, since no escape is shorter
 * than the UTF-8 it becomes.
 */
#include "service/json_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "service/request_parsing.h"

namespace quill::service {

namespace {

// The four hex digits after "\u" at `p`; -1 when they are not there.
long Hex4(const char* p, const char* end) {
    // Fewer than four bytes left means the escape is cut off by the end of the text.
    if (end - p < 4) {
        return -1;
    }
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = HexValue(p[i]);
        if (digit < 0) {
            return -1;
        }
        // For example "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233.
        value = value * 16 + digit;
    }
    return value;
}

// Only JSON's four white space bytes; a form feed between tokens makes the text invalid.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class Scanner {
  public:
    Scanner(std::string_view text, JsonReading reading, std::size_t maxDepth, JsonHandler& handler)
        : p_(text.data()),
          end_(text.data() + text.size()),
          reading_(reading),
          maxDepth_(maxDepth),
          handler_(handler) {}

    JsonScanResult Run() {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) {
            p_ += 3;
        }
        // Each entry is true for an object, false for an array.
        std::vector<bool> open;
        // True while the next token must be a value; false while only a comma, a closing bracket
        // or the end may follow.
        bool expectValue = true;
        while (true) {
            SkipSpace();
            if (expectValue) {
                if (p_ == end_) {
                    return JsonScanResult::Invalid;
                }
                const char c = *p_;
                if (c == '{' || c == '[') {
                    // Depth is checked before pushing, so maxDepth 1 allows one container but not
                    // one inside it, and maxDepth 0 rejects any container while a lone scalar is
                    // still Ok.
                    if (open.size() >= maxDepth_) {
                        return JsonScanResult::TooDeep;
                    }
                    ++p_;
                    const bool isObject = c == '{';
                    handler_.Open(isObject);
                    open.push_back(isObject);
                    SkipSpace();
                    // An empty container closes at once, without calling Member, which would
                    // otherwise demand a key.
                    if (p_ != end_ && *p_ == (isObject ? '}' : ']')) {
                        ++p_;
                        handler_.Close();
                        open.pop_back();
                        expectValue = false;
                        continue;
                    }
                    // A non-empty object needs its first key now; an array goes straight to its
                    // first value on the next pass.
                    if (isObject && !Member()) {
                        return JsonScanResult::Invalid;
                    }
                    continue;
                }
                std::string_view raw;
                if (c == '"') {
                    if (!String(raw)) {
                        return JsonScanResult::Invalid;
                    }
                    handler_.String(raw);
                } else if (const char* start = p_;
                           Number() || Word("true") || Word("false") || Word("null")) {
                    // Number puts `p_` back when it fails and Word moves it only on a match, so
                    // each is tried from `start` and the raw text ends where the matching one
                    // stopped.
                    handler_.OtherScalar(
                        std::string_view(start, static_cast<std::size_t>(p_ - start)));
                } else {
                    return JsonScanResult::Invalid;
                }
                expectValue = false;
                continue;
            }
            // Once the outermost value is read, only the end may follow, so "1 2" is Invalid.
            if (open.empty()) {
                return p_ == end_ ? JsonScanResult::Ok : JsonScanResult::Invalid;
            }
            if (p_ == end_) {
                return JsonScanResult::Invalid;
            }
            const bool inObject = open.back();
            if (*p_ == ',') {
                ++p_;
                // A trailing comma fails: in an object Member finds no key, and in an array the
                // next pass finds ']' where it expects a value.
                if (inObject && !Member()) {
                    return JsonScanResult::Invalid;
                }
                expectValue = true;
            } else if (*p_ == (inObject ? '}' : ']')) {
                ++p_;
                handler_.Close();
                open.pop_back();
            } else {
                return JsonScanResult::Invalid;
            }
        }
    }

  private:
    void SkipSpace() {
        while (p_ != end_ && IsSpace(*p_)) {
            ++p_;
        }
    }

    // A key and its colon; the value follows.
    bool Member() {
        SkipSpace();
        std::string_view raw;
        if (p_ == end_ || *p_ != '"' || !String(raw)) {
            return false;
        }
        SkipSpace();
        if (p_ == end_ || *p_ != ':') {
            return false;
        }
        ++p_;
        handler_.Key(raw);
        return true;
    }

    bool Word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    bool Digits() {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return p_ != start;
    }

    bool Number() {
        const char* start = p_;
        if (!NumberText()) {
            p_ = start;
            return false;
        }
        return true;
    }

    // A leading zero stands alone, so "01" scans as 0 and then fails on the unexpected '1'; a
    // fraction or exponent needs at least one digit, so "1." and "1e" fail.
    bool NumberText() {
        if (p_ != end_ && *p_ == '-') {
            ++p_;
        }
        if (p_ != end_ && *p_ == '0') {
            ++p_;
        } else if (!Digits()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!Digits()) {
                return false;
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            if (!Digits()) {
                return false;
            }
        }
        return true;
    }

    // At the opening quote; leaves `p_` after the closing one.
    bool String(std::string_view& raw) {
        const char* begin = ++p_;
        // The literal reading ends at the first quote whatever comes before it, and checks neither
        // escapes, control bytes nor UTF-8.
        if (reading_ == JsonReading::Literal) {
            const void* quote = std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_));
            if (quote == nullptr) {
                return false;
            }
            p_ = static_cast<const char*>(quote);
            raw = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
            ++p_;
            return true;
        }
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                raw = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
                ++p_;
                return true;
            }
            if (c == '\\') {
                if (!Escape()) {
                    return false;
                }
            } else if (c < 0x20) {
                // Raw control bytes below 0x20 must be escaped in the strict reading.
                return false;
            } else if (c < 0x80) {
                ++p_;
            } else if (!Utf8()) {
                return false;
            }
        }
        // The text ended before a closing quote.
        return false;
    }

    bool Escape() {
        if (end_ - p_ < 2) {
            return false;
        }
        const char kind = p_[1];
        if (kind != 'u') {
            p_ += 2;
            // strchr also matches the string's terminating NUL, so a NUL escape byte is excluded
            // by hand.
            return std::strchr("\"\\/bfnrt", kind) != nullptr && kind != '\0';
        }
        const long unit = Hex4(p_ + 2, end_);
        // A low surrogate cannot stand first; a high one is checked for its low half below.
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
            return false;
        }
        p_ += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate needs its low half at once.
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') {
                return false;
            }
            const long low = Hex4(p_ + 2, end_);
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            p_ += 6;
        }
        return true;
    }

    // One UTF-8 sequence as RFC 3629 allows it: shortest form, no surrogates, up to U+10FFFF.
    bool Utf8() {
        const auto lead = static_cast<unsigned char>(p_[0]);
        int length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // Lead bytes C0 and C1 could only give overlong forms. After E0 the next byte must be at
        // least A0 (no overlong), after ED at most 9F (no surrogates), after F0 at least 90, after
        // F4 at most 8F (nothing past U+10FFFF); leads from F5 and stray continuation bytes fail.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        if (end_ - p_ < length) {
            return false;
        }
        // Only the first continuation byte has the narrowed range; the rest are 80 to BF.
        for (int i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(p_[i]);
            const unsigned char min = i == 1 ? low : 0x80;
            const unsigned char max = i == 1 ? high : 0xBF;
            if (next < min || next > max) {
                return false;
            }
        }
        p_ += length;
        return true;
    }

    const char* p_;
    const char* end_;
    JsonReading reading_;
    std::size_t maxDepth_;
    JsonHandler& handler_;
};

// Writes one to four bytes and returns the position after them; for example 0xE9 becomes C3 A9.
char* PutUtf8(char* out, std::uint32_t code) {
    if (code < 0x80) {
        *out++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *out++ = static_cast<char>(0xC0 | (code >> 6));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (code >> 12));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

}  // namespace

JsonScanResult ScanJson(std::string_view text, JsonReading reading, std::size_t maxDepth,
                        JsonHandler& handler) {
    return Scanner(text, reading, maxDepth, handler).Run();
}

std::size_t UnescapeJsonInPlace(char* raw, std::size_t size) {
    const char* in = raw;
    const char* end = raw + size;
    char* out = raw;
    while (in != end) {
        // Each run up to the next backslash is moved in one piece; `out` trails `in` by what
        // earlier escapes saved.
        const void* backslash = std::memchr(in, '\\', static_cast<std::size_t>(end - in));
        const char* stop = backslash ? static_cast<const char*>(backslash) : end;
        // Until the first escape `out` equals `in`, so nothing needs moving.
        if (out != in) {
            std::memmove(out, in, static_cast<std::size_t>(stop - in));
        }
        out += stop - in;
        in = stop;
        // A backslash as the very last byte starts no escape and is dropped; the strict reading
        // never leaves one there.
        if (in == end || end - in < 2) {
            break;
        }
        const char kind = in[1];
        in += 2;
        switch (kind) {
            case 'b':
                *out++ = '\b';
                break;
            case 'f':
                *out++ = '\f';
                break;
            case 'n':
                *out++ = '\n';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case 't':
                *out++ = '\t';
                break;
            case 'u': {
                std::uint32_t code = static_cast<std::uint32_t>(std::max(0L, Hex4(in, end)));
                in += 4;
                // The strict scan has already checked that a low half follows, so only room is
                // tested; for example D83D with DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                if (code >= 0xD800 && code <= 0xDBFF && end - in >= 6) {
                    const auto low = static_cast<std::uint32_t>(std::max(0L, Hex4(in + 2, end)));
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    in += 6;
                }
                out = PutUtf8(out, code);
                break;
            }
            // Any other escape byte is copied as itself.
            default:  // the quote, backslash and slash stand for themselves
                *out++ = kind;
                break;
        }
    }
    return static_cast<std::size_t>(out - raw);
}

std::string UnescapeJson(std::string_view raw) {
    std::string value(raw);
    // Copies the raw text, then cuts the copy to the decoded length.
    value.resize(UnescapeJsonInPlace(value.data(), value.size()));
    return value;
}

}  // namespace quill::service
