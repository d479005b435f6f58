#pragma once
// JSON conventions of the server.
//  - JSON is a dynamic value whose objects keep their keys in ascending byte order (what
//    map-built objects need); OrderedJSON keeps insertion order (records written in their
//    declared field order).
//  - Dump writes compact text, escapes "<", ">" and "&" as \u003c, \u003e, \u0026, and
//    writes floats in their shortest form.
//  - Reading is lenient: only the first JSON value of a text is read, unknown keys are
//    ignored, keys match regardless of letter case, wrong types are clear errors.
//  - Reading refuses nesting deeper than kMaxJSONDepth: copying and comparing a value
//    recurse once per level, so a value read from outside must stay shallow enough for
//    any thread's stack.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace core {

using JSON = nlohmann::json;
using OrderedJSON = nlohmann::ordered_json;

// The deepest nesting of arrays and objects that reading accepts ([[1]] nests 2 deep).
inline constexpr size_t kMaxJSONDepth = 256;

// The error of a text nested deeper than kMaxJSONDepth (compare with Error::Is).
const Error& JSONTooDeep();  // "nesting deeper than 256 levels"

// Dump does not recurse, so it writes a value of any depth.
std::string Dump(const JSON& v);
std::string Dump(const OrderedJSON& v);

// Reads the first JSON value of text; what follows it is ignored.
Result<JSON> ParseFirst(std::string_view text);

// Reads text that holds exactly one JSON value (white space around it allowed).
Result<JSON> ParseWhole(std::string_view text);

// The JSON type name used in error texts: "string", "number", "object", ...
std::string_view TypeName(const JSON& v);

namespace json {

// The member of obj whose key equals key exactly, else the first one equal to it
// regardless of letter case; nullptr when none (or obj is not an object).
const JSON* Find(const JSON& obj, std::string_view key);

// Lenient readers of one member of an object into a typed field. A missing member or a
// null leaves the field unchanged; a value of the wrong type is an error naming the key.
Result<> Read(const JSON& obj, std::string_view key, std::string& out);
Result<> Read(const JSON& obj, std::string_view key, bool& out);
Result<> Read(const JSON& obj, std::string_view key, int64_t& out);
Result<> Read(const JSON& obj, std::string_view key, int& out);
Result<> Read(const JSON& obj, std::string_view key, double& out);
Result<> Read(const JSON& obj, std::string_view key, std::vector<std::string>& out);
Result<> Read(const JSON& obj, std::string_view key, std::optional<std::vector<std::string>>& out);
Result<> Read(const JSON& obj, std::string_view key, std::map<std::string, std::string>& out);
// Any value, kept as it is (null when missing).
Result<> Read(const JSON& obj, std::string_view key, JSON& out);

// The error for a value of the wrong type: `json: cannot read <type> into field "key" of type <want>`.
Error TypeError(std::string_view key, const JSON& got, std::string_view want);

}  // namespace json
}  // namespace core
