#pragma once
// A stand-in trace collector on a real loopback socket: it takes OTLP/HTTP JSON exports
// at /v1/traces, keeps every span it is sent (flattened, with the resource's service
// name), and can hold its replies until the test lets them go, to play a stuck collector.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/http_test_server.h"

namespace testsupport {

struct CollectedSpan {
  std::string ServiceName;
  std::string ScopeName;
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;  // empty for a span without parent
  std::string Name;
  int Kind = 0;
  std::string StartTimeUnixNano;
  std::string EndTimeUnixNano;
  // Attribute key to its OTLP value object as sent, e.g. {"intValue":"100"}.
  core::JSON Attributes = core::JSON::object();
  int StatusCode = 0;
  std::string StatusMessage;
};

class OTLPCollector {
 public:
  OTLPCollector();
  ~OTLPCollector();  // lets held replies go and closes the server

  // The base endpoint (no path), as OTEL_EXPORTER_OTLP_ENDPOINT would name it.
  std::string Endpoint() const { return server_.URL(); }
  // Where the spans are posted.
  std::string TracesURL() const { return server_.URL() + "/v1/traces"; }

  // From now on, requests are recorded when they arrive but answered only after Release.
  void HoldReplies();
  void Release();
  // The status of later replies (200 at first).
  void SetStatus(int status);

  // Blocks until at least n spans have arrived (or a generous safety limit passes, so a
  // broken test fails instead of hanging); gives all spans so far.
  std::vector<CollectedSpan> WaitSpans(size_t n) const;
  std::vector<CollectedSpan> Spans() const;
  // The n-th export request (1-based), once it has arrived.
  RecordedRequest WaitRequest(size_t n) const { return server_.WaitRequest(n); }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }

 private:
  void handle(const RecordedRequest& req, Reply& reply);
  void collect(const core::JSON& body);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool hold_ = false;
  int status_ = 200;
  std::vector<CollectedSpan> spans_;
  HTTPTestServer server_;  // last: its threads use the members above
};

}  // namespace testsupport
