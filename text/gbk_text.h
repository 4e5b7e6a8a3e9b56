// A text that says it is GBK. Inside, texts are plain GBK std::strings; where they meet another
// encoding (the codec, the window, the script engine, the service's replies) they travel as this
// type, so that a UTF-8 string cannot be handed over as GBK by accident: it has to be wrapped on
// purpose, or converted.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace quill {

class GbkText {
  public:
    GbkText() = default;
    // The bytes must already be GBK: texts from inside the program, ASCII, or the codec's output.
    explicit GbkText(std::string bytes) : bytes_(std::move(bytes)) {}

    const std::string& bytes() const& { return bytes_; }
    std::string bytes() && { return std::move(bytes_); }
    std::string_view view() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

    GbkText& operator+=(const GbkText& more) {
        bytes_ += more.bytes_;
        return *this;
    }
    friend GbkText operator+(GbkText text, const GbkText& more) { return text += more; }
    friend bool operator==(const GbkText&, const GbkText&) = default;

  private:
    std::string bytes_;
};

}  // namespace quill
