/*
 * Runs an OTLP/HTTP JSON trace collector on HTTPTestServer for tests. Each POST to /v1/traces is
 * parsed, and its spans are flattened into CollectedSpan records and appended under mu_. The
 * handler thread then waits on changed_ while replies are held; Release, SetStatus and server
 * shutdown decide when it answers and with which status. The same condition variable wakes
 * WaitSpans when new spans arrive.
 */
#include "support/otlp_collector.h"

#include <chrono>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// A missing key or a value of another type reads as an empty string here, and as 0 in num, so a
// malformed span still yields a record.
std::string str(const core::JSON& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int num(const core::JSON& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Takes the stringValue of the first service.name attribute; without one, the name is empty.
std::string serviceName(const core::JSON& resource) {
  for (const core::JSON& a : resource.value("attributes", core::JSON::array()))
    if (str(a, "key") == "service.name") return str(a.value("value", core::JSON::object()), "stringValue");
  return "";
}

}  // namespace

OTLPCollector::OTLPCollector() : server_([this](const RecordedRequest& req, Reply& reply) { handle(req, reply); }) {}

// Release comes first so that held handlers answer before Close drops their connections.
OTLPCollector::~OTLPCollector() {
  Release();
  server_.Close();
}

void OTLPCollector::HoldReplies() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void OTLPCollector::Release() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  changed_.notify_all();
}

void OTLPCollector::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

std::vector<CollectedSpan> OTLPCollector::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

std::vector<CollectedSpan> OTLPCollector::WaitSpans(size_t n) const {
  std::unique_lock lock(mu_);
  // On timeout the failure is recorded without aborting the test, and the spans received so far
  // are still returned.
  if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return spans_.size() >= n; }))
    ADD_FAILURE() << "collector: " << n << " spans never arrived, got " << spans_.size();
  return spans_;
}

void OTLPCollector::collect(const core::JSON& body) {
  std::vector<CollectedSpan> got;
  for (const core::JSON& rs : body.value("resourceSpans", core::JSON::array())) {
    const std::string service = serviceName(rs.value("resource", core::JSON::object()));
    for (const core::JSON& ss : rs.value("scopeSpans", core::JSON::array())) {
      const std::string scope = str(ss.value("scope", core::JSON::object()), "name");
      for (const core::JSON& s : ss.value("spans", core::JSON::array())) {
        CollectedSpan c;
        c.ServiceName = service;
        c.ScopeName = scope;
        c.TraceID = str(s, "traceId");
        c.SpanID = str(s, "spanId");
        c.ParentSpanID = str(s, "parentSpanId");
        c.Name = str(s, "name");
        c.Kind = num(s, "kind");
        // Times are kept only when sent as strings; a number there reads as empty.
        c.StartTimeUnixNano = str(s, "startTimeUnixNano");
        c.EndTimeUnixNano = str(s, "endTimeUnixNano");
        for (const core::JSON& a : s.value("attributes", core::JSON::array()))
          c.Attributes[str(a, "key")] = a.value("value", core::JSON());
        const core::JSON status = s.value("status", core::JSON::object());
        c.StatusCode = num(status, "code");
        c.StatusMessage = str(status, "message");
        got.push_back(std::move(c));
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    spans_.insert(spans_.end(), got.begin(), got.end());
  }
  changed_.notify_all();
}

void OTLPCollector::handle(const RecordedRequest& req, Reply& reply) {
  if (req.Method != "POST" || req.Path != "/v1/traces") {
    reply.Send(404, "not found\n");
    return;
  }
  auto body = core::ParseWhole(req.Body);
  if (!body || !body->is_object()) {
    reply.Send(400, "bad body\n");
    return;
  }
  // Spans are stored before any hold, so WaitSpans already sees an export whose reply is still
  // held.
  collect(*body);
  int status;
  {
    // Registered before taking the lock: it runs at once when the server is closing.
    core::DoneCallback closing = reply.Context().OnDone([this] {
      // Notifying under mu_ keeps the wake-up from landing between the predicate check and the
      // wait.
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !hold_ || reply.Context().Done(); });
    // status_ is read after the wait, so a SetStatus call made before Release applies to replies
    // already held.
    status = status_;
  }
  reply.Send(status, std::vector<Header>{{"Content-Type", "application/json"}}, "{}");
}

}  // namespace testsupport
