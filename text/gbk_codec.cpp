/*
 * Converts text between GBK and UTF-16 or UTF-8 through ICU's windows-936 converter. Each thread
 * keeps one converter per encoding and resets it before each use. Each bounded conversion sizes
 * its output for the worst case, converts in one call, trims to the length ICU reports, and tells
 * through `exact` whether a substitute went in. UTF-8 goes to UTF-16 first and then takes the
 * UTF-16 path, while GbkFromLongUtf8 streams through fixed buffers instead. The conversions that
 * note substitutions point a callback at a local flag for one call, then set a callback with no
 * context before returning.
 */
#include "text/gbk_codec.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>
#include <utility>

namespace quill {
namespace {

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// A warning status such as an alias warning still counts as success and keeps the converter; only
// a failure gives an empty pointer.
Converter Open(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name, &status));
    return U_SUCCESS(status) ? std::move(converter) : Converter();
}

// ICU converters are not thread-safe; each thread keeps its own, reset for every use.
UConverter* ThreadConverter(const char* name, Converter& converter) {
    // A failed open leaves the slot empty, so the next call tries again, and callers get null and
    // must check it.
    if (!converter) {
        converter = Open(name);
    }
    if (converter) {
        // Clears state left by this thread's previous conversion, in both directions.
        ucnv_reset(converter.get());
    }
    return converter.get();
}

UConverter* Gbk() {
    thread_local Converter converter;
    return ThreadConverter("windows-936", converter);
}

UConverter* Utf8() {
    thread_local Converter converter;
    return ThreadConverter("UTF-8", converter);
}

// The code page's substitute for every character GBK cannot hold, noted in `context` when one is
// given. ICU's own substitute callback drops the default-ignorable characters (zero-width space,
// byte order mark, soft hyphen, joiners, variation selectors) without a trace instead.
void SubstituteFromUnicode(const void* context, UConverterFromUnicodeArgs* args, const UChar*,
                           int32_t, UChar32, UConverterCallbackReason reason, UErrorCode* status) {
    // Reasons past UCNV_IRREGULAR are the reset, close and clone notices, not unmappable input, so
    // they neither write a substitute nor clear the flag.
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    // GbkFromLongUtf8 installs this callback with no context, so the flag is optional here.
    if (context != nullptr) {
        *static_cast<bool*>(const_cast<void*>(context)) = false;
    }
    *status = U_ZERO_ERROR;
    // The converter hands in an error status for the unmappable character; it is cleared just
    // before this so the substitute gets written and conversion goes on.
    ucnv_cbFromUWriteSub(args, 0, status);
}

void NoteToUnicode(const void* context, UConverterToUnicodeArgs* args, const char* bytes,
                   int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
    // Only unassigned, illegal and irregular bytes clear the flag; `context` is not checked for
    // null, so it must point at a bool while this callback is installed.
    if (reason <= UCNV_IRREGULAR) {
        *static_cast<bool*>(const_cast<void*>(context)) = false;
    }
    // The stock substitute callback then writes the replacement as it would without the note.
    UCNV_TO_U_CALLBACK_SUBSTITUTE(nullptr, args, bytes, length, reason, status);
}

void SetExact(bool* exact, bool value) {
    if (exact != nullptr) {
        *exact = value;
    }
}

// ICU measures lengths in int32_t; beyond that nothing is converted rather than something wrong.
constexpr std::size_t kMaxUnits = INT32_MAX / 2;

}  // namespace

GbkText GbkFromUtf16(std::u16string_view utf16, bool* exact) {
    // Empty input is exact and gives empty text; each early failure below sets it false.
    SetExact(exact, true);
    if (utf16.empty()) {
        return {};
    }
    UConverter* converter = Gbk();
    // Longer input is refused because the doubled output size must still fit ICU's int32_t
    // lengths.
    if (converter == nullptr || utf16.size() > kMaxUnits) {
        SetExact(exact, false);
        return {};
    }
    bool clean = true;
    UErrorCode status = U_ZERO_ERROR;
    // `clean` lives in this frame, so the callback that points at it is replaced before returning.
    ucnv_setFromUCallBack(converter, SubstituteFromUnicode, &clean, nullptr, nullptr, &status);
    // A BMP character takes at most two GBK bytes, and a surrogate pair one substitute byte.
    std::string out(utf16.size() * 2, '\0');
    const int32_t length =
        ucnv_fromUChars(converter, out.data(), static_cast<int32_t>(out.size()), utf16.data(),
                        static_cast<int32_t>(utf16.size()), &status);
    // Drops the pointer to `clean`, which dies when this function returns.
    ucnv_setFromUCallBack(converter, SubstituteFromUnicode, nullptr, nullptr, nullptr, &status);
    // A failure such as an output overflow gives empty, inexact text rather than a truncated one.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        SetExact(exact, false);
        return {};
    }
    // ICU reports the bytes it wrote: two ASCII units get a four-byte buffer, and the length 2
    // trims it.
    out.resize(static_cast<std::size_t>(length));
    SetExact(exact, clean);
    return GbkText(std::move(out));
}

std::u16string Utf16FromGbk(const GbkText& text, bool* exact) {
    const std::string_view gbk = text.view();
    SetExact(exact, true);
    if (gbk.empty()) {
        return {};
    }
    UConverter* converter = Gbk();
    if (converter == nullptr || gbk.size() > kMaxUnits) {
        SetExact(exact, false);
        return {};
    }
    bool clean = true;
    UErrorCode status = U_ZERO_ERROR;
    // Bytes that are not valid GBK clear `clean`, and each one becomes a substitute character.
    ucnv_setToUCallBack(converter, NoteToUnicode, &clean, nullptr, nullptr, &status);
    // Every GBK byte gives at most one UTF-16 unit.
    std::u16string out(gbk.size(), u'\0');
    const int32_t length = ucnv_toUChars(converter, out.data(), static_cast<int32_t>(out.size()),
                                         gbk.data(), static_cast<int32_t>(gbk.size()), &status);
    // Puts back the stock callback so no pointer to the local `clean` outlives this call.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        SetExact(exact, false);
        return {};
    }
    out.resize(static_cast<std::size_t>(length));
    SetExact(exact, clean);
    return out;
}

GbkText GbkFromUtf8(std::string_view utf8, bool* exact) {
    SetExact(exact, true);
    if (utf8.empty()) {
        return {};
    }
    if (utf8.size() > kMaxUnits) {
        SetExact(exact, false);
        return {};
    }
    // A UTF-8 byte never yields more than one UTF-16 unit (four bytes make one surrogate pair), so
    // utf8.size() units are enough.
    std::u16string units(utf8.size(), u'\0');
    int32_t length = 0;
    int32_t substitutions = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Malformed sequences become U+FFFD and are counted in `substitutions`.
    u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, &substitutions, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        SetExact(exact, false);
        return {};
    }
    units.resize(static_cast<std::size_t>(length));
    bool clean = true;
    GbkText out = GbkFromUtf16(units, &clean);
    // The result is exact only when neither step substituted anything.
    SetExact(exact, clean && substitutions == 0);
    return out;
}

std::string Utf8FromGbk(const GbkText& gbk, bool* exact) {
    // `clean` is false when Utf16FromGbk failed or substituted.
    bool clean = true;
    const std::u16string units = Utf16FromGbk(gbk, &clean);
    // This is set before the empty check, so an empty result from a failed GBK step still reports
    // inexact.
    SetExact(exact, clean);
    if (units.empty()) {
        return {};
    }
    // A UTF-16 unit takes at most three UTF-8 bytes.
    std::string out(units.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                       static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        SetExact(exact, false);
        return {};
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

GbkText GbkFromLongUtf8(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    // These are two distinct per-thread converters: UTF-8 to a UTF-16 pivot, then the pivot to
    // GBK.
    UConverter* const from = Utf8();
    UConverter* const to = Gbk();
    if (from == nullptr || to == nullptr) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    // No context is given, so this path records nothing about substitutions.
    ucnv_setFromUCallBack(to, SubstituteFromUnicode, nullptr, nullptr, nullptr, &status);

    std::string out;
    out.reserve(utf8.size() + utf8.size() / 2);
    const char* source = utf8.data();
    const char* const sourceEnd = source + utf8.size();
    // The pivot holds UTF-16 between the two converters. Its pointers persist across rounds, so
    // units already decoded but not yet encoded are kept.
    UChar pivot[4096];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    char buffer[16384];
    // Only the first round resets both converters and the pivot. Later rounds must continue where
    // the last one stopped, or a character split across rounds would be lost.
    bool reset = true;
    while (true) {
        char* target = buffer;
        status = U_ZERO_ERROR;
        // With flush set, the rest of the input is offered each round, and U_BUFFER_OVERFLOW_ERROR
        // means the 16384-byte target filled with more to come. For example, 40000 output bytes
        // take three rounds: 16384, 16384 and 7232.
        ucnv_convertEx(to, from, &target, buffer + sizeof buffer, &source, sourceEnd, pivot,
                       &pivotSource, &pivotTarget, pivot + 4096, reset, /*flush=*/true, &status);
        reset = false;
        out.append(buffer, static_cast<std::size_t>(target - buffer));
        // Any other status, success or error, ends the loop with whatever was written so far.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            continue;
        }
        break;
    }
    return GbkText(std::move(out));
}

}  // namespace quill
