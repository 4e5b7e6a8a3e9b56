// A JSON reader that reports where each string lies in the text instead of copying it, so that
// a body of many megabytes is read without a second copy of its pictures.
//
// It reads in one of two ways. Strict is RFC 8259: escapes, UTF-8 checked, nothing after the
// value but white space. Literal reads the way a sender writes that puts texts between the quotes
// as they are: inside a string every byte up to the next quote is itself, backslashes included.
// Outside strings both readings follow the same grammar.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::service {

enum class JsonReading { Strict, Literal };

enum class JsonScanResult { Ok, Invalid, TooDeep };

// Told about every value in document order. A string's `raw` text is what lies between its
// quotes: in the literal reading that is the value; in the strict reading escapes are still in
// it (see UnescapeJson).
class JsonHandler {
  public:
    virtual ~JsonHandler() = default;
    virtual void Key(std::string_view raw) = 0;
    virtual void String(std::string_view raw) = 0;
    // A number, true, false or null, as written.
    virtual void OtherScalar(std::string_view raw) = 0;
    virtual void Open(bool isObject) = 0;
    virtual void Close() = 0;
};

// Containers nested deeper than `maxDepth` give TooDeep. A leading UTF-8 byte order mark is
// skipped, as common parsers do. After Invalid or TooDeep the handler has seen a prefix only.
JsonScanResult ScanJson(std::string_view text, JsonReading reading, std::size_t maxDepth,
                        JsonHandler& handler);

// The value of a string that the strict reading accepted, from its raw text: escapes become
// UTF-8. The value is never longer than the raw text, so it is written over it; returns its
// length.
std::size_t UnescapeJsonInPlace(char* raw, std::size_t size);
std::string UnescapeJson(std::string_view raw);

}  // namespace quill::service
