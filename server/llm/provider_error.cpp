/*
 * Turns an error value that a provider sends inside a streamed answer into an emptiness check and
 * one readable line. describeProviderError prefers "type: message". When both are empty it goes
 * into a nested "error" object, and otherwise falls back to the value's JSON text.
 */
#include "llm/provider_error.h"

namespace llm {

bool isEmptyErrorValue(const core::JSON& v) {
  if (v.is_null()) return true;
  // A false value counts as saying nothing, while true is taken as a real error.
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_object() || v.is_array()) return v.empty();
  return false;
}

std::string describeProviderError(const core::JSON& err) {
  if (err.is_string()) return err.get<std::string>();
  if (!err.is_object()) return core::Dump(err);
  auto text = [&](const char* key) -> std::string {
    const core::JSON* v = core::json::Find(err, key);
    if (!v || v->is_null()) return "";
    if (v->is_string()) return v->get<std::string>();
    // Non-text members, such as a numeric type, are shown as their JSON text rather than dropped.
    return core::Dump(*v);
  };
  std::string type = text("type");
  std::string message = text("message");
  // An error object may nest the details one level down ({"error": {...}}).
  if (type.empty() && message.empty()) {
    if (const core::JSON* inner = core::json::Find(err, "error"); inner && inner->is_object())
      return describeProviderError(*inner);
    // With neither member and no nested object, as in {"code":5}, the whole object's JSON text is
    // the description.
    return core::Dump(err);
  }
  if (type.empty()) return message;
  if (message.empty()) return type;
  return type + ": " + message;
}

}  // namespace llm
