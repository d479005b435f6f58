#pragma once
// A server-sent event stream over an HTTP response: named events whose data is one line
// of JSON, and comment lines for keep-alive, each pushed to the client at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "http/message.h"

namespace sse {

// Used by one task at a time (the request's handler).
class Writer {
 public:
  // Each writer counts as an open event stream in the metrics for its lifetime.
  Writer(http::ResponseWriter& w);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // "event: <name>\ndata: <json>\n\n", flushed. Only a value that cannot be written as
  // JSON is an error ("marshal SSE data: %w"); then nothing is written. A client that
  // has gone is not an error here: the request's Context tells.
  core::Result<> SendEvent(std::string_view event, const core::JSON& data);
  core::Result<> SendEvent(std::string_view event, const core::OrderedJSON& data);
  // An event whose data is JSON text already: "id: <id>\n" first when an id is given.
  void SendPrepared(std::optional<int64_t> id, std::string_view event, std::string_view data);
  // ": <text>\n\n", flushed.
  void SendComment(std::string_view text);

 private:
  core::Result<> send(std::string_view event, const core::Result<std::string>& data);
  http::ResponseWriter& w;
};

// Sets the stream's headers and sends them with status 200 at once. Null when the
// response cannot be flushed (the caller then answers 500 "streaming not supported").
std::unique_ptr<Writer> NewWriter(http::ResponseWriter& w);

}  // namespace sse
