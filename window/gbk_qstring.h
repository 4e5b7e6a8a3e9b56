// QString to GBK and back, through the program's one GBK codec, and the UTF-8 texts of
// app/texts.h as Qt shows them.
#pragma once

#include <QString>

#include "text/gbk_text.h"

namespace quill {

// The window's own texts (app/texts.h) are UTF-8.
inline QString Utf8(const char* text) {
    return QString::fromUtf8(text);
}

QString QStringFromGbk(const GbkText& gbk);

// GBK bytes of `text`. False when some character has no GBK form or would come back as another
// character; `gbk` then still holds the substituted form, which must not name a file.
bool GbkFromQString(const QString& text, GbkText& gbk);

}  // namespace quill
