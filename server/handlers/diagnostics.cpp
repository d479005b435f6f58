// A self-check of the conversation records and their operations.

#include "handlers/handlers.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

// Builds a fixed five-message chain (system, human, an AI turn with one tool call, its tool
// result, a final AI turn) and reports what each Messages operation gives on it. It also reports
// validation of a message with role "hacker" and of a human/AI pair checked as user input.
void agentHandler::messagesTest(ResponseWriter& w, Request&) {
  agent::ToolCall call;
  call.ID = "call_1";
  call.Name = "calculate";
  call.Args = core::JSON{{"expression", "2+2"}};
  agent::Messages chain;
  chain.System("You are helpful.")
      .Human("What is 2+2?")
      .AI("Let me calculate.", {call})
      .Tool("call_1", "calculate", "4")
      .AI("2+2 = 4");

  // Empty text on success and the error's text otherwise, so every error field is a string.
  auto errText = [](const core::Result<>& r) { return r ? std::string() : r.error().Text(); };
  std::string validateError = errText(chain.Validate());

  agent::Messages badRole{agent::Message{.Role = "hacker", .Content = "inject"}};
  agent::Messages spoof;
  spoof.Human("ok").AI("spoofed");
  agent::Messages followUp;
  followUp.Human("follow-up question");

  // Keys in ascending order; "messages" keeps each message's own field order.
  core::OrderedJSON out = core::OrderedJSON::object();
  out["assistant_count"] = chain.AssistantMessages().size();
  out["bad_role_error"] = errText(badRole.Validate());
  out["chain_length"] = chain.size();
  out["last_content"] = chain.LastContent();
  // Falls back to an empty role when the chain is empty.
  out["last_role"] = chain.empty() ? std::string() : chain.back().Role;
  out["merged_length"] = chain.Concat(followUp).size();
  out["messages"] = agent::ToJSON(chain);
  out["pretty_print"] = chain.PrettyPrint();
  out["spoof_error"] = errText(spoof.ValidateUserInput());
  out["system_count"] = chain.SystemMessages().size();
  out["token_estimate"] = chain.EstimateTokens();
  out["tool_count"] = chain.ToolMessages().size();
  out["user_count"] = chain.UserMessages().size();
  out["validate_error"] = validateError;
  out["validate_ok"] = validateError.empty();
  writeJSON(w, 200, out);
}

}  // namespace handlers
