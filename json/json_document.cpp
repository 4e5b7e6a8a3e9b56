/*
 * Keeps a JSON value in a global variable of a script engine and does every read and write by
 * building script text around that variable's name and evaluating it. The Eval helpers turn GBK
 * code into engine text, run it and convert any text result back; with no engine or a failed
 * evaluation they give empty text, 0 or false. Clones share one engine and one variable name, so a
 * change made through one is seen through all. DocumentThroughJson makes a document of its own by
 * stringifying a value and parsing it into a fresh engine.
 */
#include "json/json_document.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <utility>

#include "json/engine_script.h"
#include "json/engine_text.h"
#include "json/script_engine.h"
#include "text/text.h"

namespace quill {
namespace {

// "%.13g", but never with the locale's decimal comma.
std::string FormatNumber(double value) {
    char buffer[64];
    const auto converted =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 13);
    return std::string(buffer, converted.ptr);
}

// A script may have replaced get__count with anything; a count must still be a valid int.
int TruncateToInt(double value) {
    // NaN gives 0 and out-of-range values clamp; the rest truncate toward zero, e.g. 3e9 gives
    // INT_MAX and -2.7 gives -2.
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (value <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// The texts whose JSON reading and evaluation agree wherever both succeed. (A JSON string is
// different: evaluation runs its content as a script.)
bool IsJsonObjectOrArray(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (text[first] == '{' || text[first] == '[');
}

}  // namespace

JsonDocument::JsonDocument() : variableName_("da") {
    Initialise();
}

JsonDocument::JsonDocument(CloneTag, std::string variableName, std::shared_ptr<ScriptEngine> engine)
    : variableName_(std::move(variableName)), engine_(std::move(engine)) {}

JsonDocument::~JsonDocument() = default;

// Drops only this document's share of the engine, so clones keep working; afterwards every
// evaluation here yields empty text, 0 or false.
void JsonDocument::Destroy() {
    engine_.reset();
    variableName_.clear();
}

std::unique_ptr<JsonDocument> JsonDocument::Clone() {
    return std::unique_ptr<JsonDocument>(new JsonDocument(CloneTag{}, variableName_, engine_));
}

void JsonDocument::Initialise() {
    // The old engine goes first, so that two are never alive at once for this document.
    engine_.reset();
    engine_ = ScriptEngine::Create();
    AddCode(std::string(EngineScript()));
    EvalNumber("var " + variableName_ + "={}");
}

bool JsonDocument::Parse(const std::string& text) {
    // A live document starts over in a fresh engine, so earlier clones keep the old value; a
    // destroyed document has no engine and fails.
    if (engine_ != nullptr) {
        Initialise();
    }
    if (engine_ == nullptr) {
        return false;
    }
    // The variable is set to null first, so that a failed evaluation below leaves null rather than
    // Initialise's {}, and the final check reports it.
    EvalNumber("var " + variableName_ + "=null");
    // The text goes into eval(...) as given, so an object reply such as {"a":1} runs as an
    // expression.
    AddCode("var " + variableName_ + "=eval(" + text + ")");
    // The script compiler holds at most 65,535 constants (nearly every string and number of a
    // reply beyond its first few hundred) and nests about 2,496 levels deep. A JSON object or
    // array that it refuses is read as JSON data, which gives the value its evaluation would
    // have given; a reply that ran out of time stays refused.
    const EngineOutcome outcome = engine_->lastOutcome();
    if (outcome != EngineOutcome::kOk && outcome != EngineOutcome::kTimedOut &&
        IsJsonObjectOrArray(text) && !EvalBool("null !=" + variableName_)) {
        engine_->SetGlobalFromJson(variableName_, EngineTextFromGbk(GbkText(text)));
    }
    return EvalBool("null !=" + variableName_);
}

std::string JsonDocument::ToJson() {
    return EvalText("JSON.stringify(" + variableName_ + ")");
}

void JsonDocument::SetMember(const std::string& name, const std::string& value, bool isJson) {
    if (!isJson) {
        // The text goes between single quotes as given; e.g. name "a.b" and value "x" run
        // da.a.b='x'.
        EvalVoid(Member(name, false) + "='" + value + "'");
        return;
    }
    // An empty value gives eval({}), which returns that object, so the member becomes an empty
    // object.
    EvalVoid(Member(name, false) + "= eval(" + (value.empty() ? std::string("{}") : value) + ")");
}

void JsonDocument::SetMemberJson(const std::string& name, const std::string& json) {
    EvalVoid(Member(name, false) + "= eval(" + json + ")");
}

void JsonDocument::SetMemberNumber(const std::string& name, double value) {
    EvalVoid(Member(name, false) + "=" + FormatNumber(value));
}

double JsonDocument::GetMemberNumber(const std::string& name) {
    return EvalNumber(Member(name, false));
}

std::string JsonDocument::GetMemberJson(const std::string& name) {
    return EvalText("JSON.stringify(" + Member(name, false) + ")");
}

// Numbers are printed by FormatNumber, with 13 significant digits, rather than by the engine;
// other kinds come back as the engine's text.
std::string JsonDocument::GetMemberText(const std::string& name, bool asJson) {
    const std::string member = Member(name, true);
    if (asJson) {
        return EvalText("JSON.stringify(" + member + ")");
    }
    if (engine_ == nullptr) {
        return {};
    }
    if (TypeOf(name) == kJsonNumber) {
        return FormatNumber(GetMemberNumber(name));
    }
    return EvalText(member);
}

std::unique_ptr<JsonDocument> JsonDocument::GetMemberDocument(const std::string& name) {
    return DocumentThroughJson("JSON.stringify(" + Member(name, true) + ")");
}

int JsonDocument::Count(const std::string& path) {
    return TruncateToInt(EvalNumber("get__count(" + Member(path, true) + ")"));
}

void JsonDocument::Push(const std::string& value, const std::string& path, bool isJson) {
    const std::string target = Member(path, false);
    const char* quote = isJson ? "" : "'";
    // Text values get single quotes and JSON ones go in bare; a target that is not an array,
    // including a missing one, becomes a new empty array before the push.
    EvalVoid("if (Object.prototype.toString.call(" + target + ") != '[object Array]') { " + target +
             "=new Array();} " + target + ".push(" + quote + value + quote + ")");
}

std::unique_ptr<JsonDocument> JsonDocument::GetElementDocument(int index, const std::string& path) {
    // E.g. with the name da, path "list" and index 2 stringify da.list[2].
    return DocumentThroughJson("JSON.stringify(" + Member(path, false) + "[" +
                               std::to_string(index) + "])");
}

std::string JsonDocument::GetElementText(int index, const std::string& path, bool asJson) {
    const std::string element = Member(path, false) + "[" + std::to_string(index) + "]";
    if (asJson) {
        return EvalText("JSON.stringify(" + element + ")");
    }
    return EvalText(element);
}

void JsonDocument::SetElement(int index, const std::string& value, bool isJson) {
    const char* quote = isJson ? "" : "'";
    EvalVoid(variableName_ + "[" + std::to_string(index) + "]=" + quote + value + quote);
}

void JsonDocument::RemoveElement(int index) {
    // splice(index,1) takes out one element and moves the later ones down.
    EvalVoid(variableName_ + ".splice(" + std::to_string(index) + ",1)");
}

void JsonDocument::Reset(int kind) {
    // Null and object both give {}, array gives an empty array, and any other kind leaves the
    // value as it is.
    if (kind == kJsonNull || kind == kJsonObject) {
        EvalNumber("var " + variableName_ + "={}");
    } else if (kind == kJsonArray) {
        EvalNumber("var " + variableName_ + "=new Array()");
    }
}

void JsonDocument::SetValue(const std::string& value, bool isJson) {
    const char* quote = isJson ? "" : "'";
    EvalBool(variableName_ + "=" + quote + value + quote);
}

bool JsonDocument::HasMember(const std::string& name) {
    return EvalBool(Member(name, false) + " !=null");
}

int JsonDocument::MemberNames(std::vector<std::string>& names, const std::string& path) {
    // Every name followed by ",", in the engine's order: collected in an array and joined once,
    // since adding them to one string name by name copies the string each time.
    std::string list = EvalText(
        "var ary=''; var key; (function (t) { var p = []; for (key in t) "
        "p.push(key); if (p.length) ary = p.join(',') + ','; })(" +
        Member(path, false) + "); ary");
    // toJSONString and parseJSON, when the enumeration lists them, are taken out together with
    // their commas.
    list = Replace(list, "toJSONString,");
    list = Replace(list, "parseJSON,");
    // ary is a global of the engine; setting it to null lets its joined text go.
    EvalVoid("ary=null");
    names = Split(list, ",");
    return static_cast<int>(names.size());
}

int JsonDocument::TypeOf(const std::string& name) {
    const std::string member = Member(name, false);
    // ==null also holds for undefined, so a member that does not exist is kJsonNull.
    if (EvalBool(member + "==null")) {
        return kJsonNull;
    }
    const std::string kind = EvalText("typeof (" + member + ")");
    if (kind == "string") {
        return kJsonString;
    }
    if (kind == "object") {
        // typeof gives "object" for arrays too, so the first character of the stringified value
        // tells the two apart.
        const std::string json = GetMemberText(name, true);
        return !json.empty() && json[0] == '[' ? kJsonArray : kJsonObject;
    }
    if (kind == "number") {
        return kJsonNumber;
    }
    return kJsonOther;
}

void JsonDocument::Clear() {
    EvalVoid(variableName_ + "={}");
}

void JsonDocument::EvalVoid(const std::string& code) {
    if (engine_ != nullptr) {
        engine_->Eval(EngineTextFromGbk(GbkText(code)), EvalKind::kVoid);
    }
}

// A failed evaluation gives empty text, the same as an empty string value.
std::string JsonDocument::EvalText(const std::string& code) {
    if (engine_ == nullptr) {
        return {};
    }
    EvalResult result = engine_->Eval(EngineTextFromGbk(GbkText(code)), EvalKind::kText);
    return result.ok ? GbkFromEngineText(std::move(result.text)).bytes() : std::string();
}

double JsonDocument::EvalNumber(const std::string& code) {
    if (engine_ == nullptr) {
        return 0;
    }
    const EvalResult result = engine_->Eval(EngineTextFromGbk(GbkText(code)), EvalKind::kNumber);
    return result.ok ? result.number : 0;
}

bool JsonDocument::EvalBool(const std::string& code) {
    if (engine_ == nullptr) {
        return false;
    }
    const EvalResult result = engine_->Eval(EngineTextFromGbk(GbkText(code)), EvalKind::kBool);
    return result.ok && result.truth;
}

void JsonDocument::AddCode(const std::string& code) {
    if (engine_ != nullptr) {
        engine_->AddCode(EngineTextFromGbk(GbkText(code)));
    }
}

// An empty name stands for the document's own value, so "da." is never built.
std::string JsonDocument::Member(const std::string& name, bool bracketRule) const {
    if (name.empty()) {
        return variableName_;
    }
    // With bracketRule, a name starting with "[" indexes the value directly, e.g. "[0]" gives
    // da[0]; otherwise it would give da.[0].
    if (bracketRule && name[0] == '[') {
        return variableName_ + name;
    }
    return variableName_ + "." + name;
}

std::unique_ptr<JsonDocument> JsonDocument::DocumentThroughJson(const std::string& stringifyCode) {
    auto working = std::make_unique<JsonDocument>();
    working->Parse(EvalText(stringifyCode));
    // The clone takes a share of the working document's engine, and Destroy drops the working
    // share, leaving the clone that engine's only holder, with the variable name "da".
    std::unique_ptr<JsonDocument> result = working->Clone();
    working->Destroy();
    return result;
}

}  // namespace quill
