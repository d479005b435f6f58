#pragma once
// The client that forwards every model call to an HTTP service the agent definition
// names, speaking the small proxy protocol whose bodies are this package's records.

#include <memory>
#include <string>

#include "llm/client.h"
#include "llm/provider_client.h"
#include "llm/transport.h"

namespace llm {

class HTTPProxyClient final : public ProviderClient {
 public:
  HTTPProxyClient(std::string callbackURL, std::string modelName, HTTPClientPtr http = nullptr);

  core::Result<Response> CallOnce(const core::Context& ctx, const Request& req, TryFailure* failure) override;
  core::Result<> StreamOnce(const core::Context& ctx, const Request& req, const EmitChunk& emit,
                            TryFailure* failure) override;

  const std::string& CallbackURL() const { return callbackURL_; }
  const std::string& ModelName() const { return modelName_; }

 private:
  std::string callbackURL_;
  std::string modelName_;
  HTTPClientPtr http_;
};

std::shared_ptr<HTTPProxyClient> NewHTTPProxyClient(std::string callbackURL, std::string modelName,
                                                    HTTPClientPtr http = nullptr);

}  // namespace llm
