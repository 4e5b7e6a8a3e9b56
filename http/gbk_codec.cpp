/*
 * Converts text between GBK, through ICU's windows-936 converter, and UTF-16 or UTF-8, and reports
 * through an optional `exact` flag whether any character needed a substitute. Each thread keeps
 * one converter, which is reset before every use. A conversion installs a callback pointing at a
 * local flag, converts into a buffer sized for the worst case, then reinstalls a callback with no
 * context. UTF-8 always passes through UTF-16. Empty input gives empty output with `exact` true; a
 * missing converter, oversized input or an ICU error gives empty output with `exact` false.
 */
#include "http/gbk_codec.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>

namespace quill {
namespace {

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// ICU converters are not thread-safe; each thread keeps its own.
UConverter* Gbk() {
    // Opened once per thread. If the open fails, the pointer stays null for that thread and every
    // conversion there returns empty and inexact.
    thread_local Converter converter = [] {
        UErrorCode status = U_ZERO_ERROR;
        return Converter(ucnv_open("windows-936", &status));
    }();
    if (converter) {
        // Clears any partial byte sequence or callback state left by the previous conversion on
        // this thread.
        ucnv_reset(converter.get());
    }
    return converter.get();
}

// The code page's substitute for every character GBK cannot hold, noted in `context` when one is
// given. ICU's own substitute callback drops the default-ignorable characters (zero-width space,
// byte order mark, soft hyphen, joiners, variation selectors) without a trace instead.
void SubstituteFromUnicode(const void* context, UConverterFromUnicodeArgs* args, const UChar*,
                           int32_t, UChar32, UConverterCallbackReason reason, UErrorCode* status) {
    // The reasons after UCNV_IRREGULAR are reset, close and clone notices rather than bad
    // characters, so nothing is written and the flag is left alone.
    if (reason > UCNV_IRREGULAR) {
        return;
    }
    if (context != nullptr) {
        *static_cast<bool*>(const_cast<void*>(context)) = false;
    }
    *status = U_ZERO_ERROR;
    // The status is cleared first because the converter enters with an error code; afterwards the
    // conversion goes on past the character.
    ucnv_cbFromUWriteSub(args, 0, status);
}

// Marks the flag for unassigned, illegal or irregular bytes, then hands every case to ICU's
// standard substitute callback.
void NoteToUnicode(const void* context, UConverterToUnicodeArgs* args, const char* bytes,
                   int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
    if (reason <= UCNV_IRREGULAR) {
        *static_cast<bool*>(const_cast<void*>(context)) = false;
    }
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

// Installs the substituting callback on a caller's converter with no flag, so unmappable
// characters become substitutes with nothing recorded.
void SubstituteUnmappable(UConverter* toGbk) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(toGbk, SubstituteFromUnicode, nullptr, nullptr, nullptr, &status);
}

std::string GbkFromUtf16(std::u16string_view utf16, bool* exact) {
    SetExact(exact, true);
    if (utf16.empty()) {
        return {};
    }
    UConverter* converter = Gbk();
    // The limit keeps the doubled buffer size within int32_t; for example, 1,000 units get a
    // 2,000-byte buffer.
    if (converter == nullptr || utf16.size() > kMaxUnits) {
        SetExact(exact, false);
        return {};
    }
    bool clean = true;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(converter, SubstituteFromUnicode, &clean, nullptr, nullptr, &status);
    // A BMP character takes at most two GBK bytes, and a surrogate pair one substitute byte.
    std::string out(utf16.size() * 2, '\0');
    const int32_t length =
        ucnv_fromUChars(converter, out.data(), static_cast<int32_t>(out.size()), utf16.data(),
                        static_cast<int32_t>(utf16.size()), &status);
    // Reinstalled without a context before returning, so the thread's converter keeps no pointer
    // to `clean` after this call ends.
    ucnv_setFromUCallBack(converter, SubstituteFromUnicode, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        SetExact(exact, false);
        return {};
    }
    // `length` is the count of bytes written; for example, "ab" fills 2 of the 4 bytes.
    out.resize(static_cast<std::size_t>(length));
    SetExact(exact, clean);
    return out;
}

std::u16string Utf16FromGbk(std::string_view gbk, bool* exact) {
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
    ucnv_setToUCallBack(converter, NoteToUnicode, &clean, nullptr, nullptr, &status);
    // Every GBK byte gives at most one UTF-16 unit.
    std::u16string out(gbk.size(), u'\0');
    const int32_t length = ucnv_toUChars(converter, out.data(), static_cast<int32_t>(out.size()),
                                         gbk.data(), static_cast<int32_t>(gbk.size()), &status);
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

std::string GbkFromUtf8(std::string_view utf8, bool* exact) {
    SetExact(exact, true);
    if (utf8.empty()) {
        return {};
    }
    if (utf8.size() > kMaxUnits) {
        SetExact(exact, false);
        return {};
    }
    // Each UTF-8 byte yields at most one UTF-16 unit: a four-byte sequence gives a surrogate pair,
    // so utf8.size() units suffice.
    std::u16string units(utf8.size(), u'\0');
    int32_t length = 0;
    int32_t substitutions = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Ill-formed UTF-8 becomes U+FFFD and is counted in `substitutions`, which makes the result
    // inexact even when the GBK step is clean.
    u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, &substitutions, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        SetExact(exact, false);
        return {};
    }
    units.resize(static_cast<std::size_t>(length));
    bool clean = true;
    std::string out = GbkFromUtf16(units, &clean);
    SetExact(exact, clean && substitutions == 0);
    return out;
}

std::string Utf8FromGbk(std::string_view gbk, bool* exact) {
    bool clean = true;
    const std::u16string units = Utf16FromGbk(gbk, &clean);
    SetExact(exact, clean);
    // When the GBK step failed, `exact` is already false here and stays so.
    if (units.empty()) {
        return {};
    }
    // A UTF-16 unit takes at most three UTF-8 bytes.
    std::string out(units.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // A surrogate pair is two units but only four UTF-8 bytes, so three bytes per unit always
    // suffices.
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units.data(),
                       static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
        SetExact(exact, false);
        return {};
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace quill
