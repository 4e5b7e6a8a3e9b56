// The program's one GBK codec (ICU's "windows-936" converter). Every edge uses it: widgets, file
// names, the script engine and service replies.
//
// `exact`, when given, is set to false when some character could not be represented and a
// substitute went in its place. Callers that turn text into a file name must refuse an inexact
// result, since the substitute "?" is a legal file-name character.
#pragma once

#include <string>
#include <string_view>

#include "text/gbk_text.h"

namespace quill {

GbkText GbkFromUtf8(std::string_view utf8, bool* exact = nullptr);
std::string Utf8FromGbk(const GbkText& gbk, bool* exact = nullptr);
GbkText GbkFromUtf16(std::u16string_view utf16, bool* exact = nullptr);
std::u16string Utf16FromGbk(const GbkText& gbk, bool* exact = nullptr);

// UTF-8 of any length, converted in pieces through a small buffer: no whole UTF-16 copy and no
// int32 length limit, for replies of many megabytes. Malformed UTF-8 becomes U+FFFD and then the
// substitute, as does any character GBK lacks.
GbkText GbkFromLongUtf8(std::string_view utf8);

}  // namespace quill
