#pragma once
// A tool that runs at a caller's own service: each call is posted as JSON to the
// service's callback URL and the service's answer becomes the tool's output.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/tool.h"
#include "core/http_client.h"

namespace tools {

using agent::Tool;
using core::JSON;
using core::OrderedJSON;

// Callback protocol: POST <CallbackURL>/tools/<ToolName> with the body
// {"args": <arguments or null>, "name": <ToolName>}; the service answers 200 with
// {"result": "...", "error": "..."}, where a non-empty "error" is a failure. An answer
// longer than kMaxCallbackAnswer fails the call: it is read into memory whole, and no
// model could take in more anyway.
inline constexpr size_t kMaxCallbackAnswer = 16 << 20;

class HTTPTool : public Tool {
 public:
  std::string Description() const override { return ToolDesc; }
  core::Result<std::string> Execute(const core::Context& ctx, const JSON& args) override;
  std::string Name() const override { return ToolName; }
  JSON Parameters() const override { return ToolParams; }

  std::string ToolName;
  std::string ToolDesc;
  JSON ToolParams;  // stored exactly as registered; null when none
  std::string CallbackURL;
  // The tool's own client, shared by concurrent calls of this tool.
  std::shared_ptr<core::http::Client> Client;
  // Limit for one whole call, request and response body together.
  std::chrono::milliseconds Timeout{std::chrono::seconds(120)};
};

using HTTPToolPtr = std::shared_ptr<HTTPTool>;

// A tool with a new client of its own and a 120-second limit per call.
HTTPToolPtr NewHTTPTool(std::string name, std::string desc, JSON params, std::string callbackURL);

}  // namespace tools
