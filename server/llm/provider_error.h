#pragma once
// How an error that a provider reports inside a streamed answer is told.

#include <string>

#include "core/json.h"

namespace llm {

// True for an "error" member that says nothing (null, false, "", {}).
bool isEmptyErrorValue(const core::JSON& v);

// "type: message" from an error object ("message" alone when it has no type, its JSON
// text when it has neither); a text as it is.
std::string describeProviderError(const core::JSON& err);

}  // namespace llm
