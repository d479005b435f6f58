#pragma once
// A response writer that records what a handler writes, for tests that call handlers
// directly; Flush marks how much had been written when it was called.

#include <string>
#include <vector>

#include "http/message.h"

namespace handlerstest {

class Recorder : public http::ResponseWriter {
 public:
  explicit Recorder(bool flushable = true) : flushable_(flushable) {}
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (Status != 0) return;
    Status = status;
    SentHeaders = headers_;
  }
  bool Write(std::string_view data) override {
    if (Status == 0) WriteHeader(200);
    Body.append(data);
    return true;
  }
  bool Flush() override {
    if (!flushable_) return false;
    if (Status == 0) WriteHeader(200);
    Flushes.push_back(Body.size());
    return true;
  }
  bool CanFlush() const override { return flushable_; }

  int Status = 0;
  std::string Body;
  http::Headers SentHeaders;  // as they were when the status was written
  std::vector<size_t> Flushes;  // body length at each flush

 private:
  bool flushable_;
  http::Headers headers_;
};

inline http::Request MakeRequest(std::string method, std::string path, std::string body = "") {
  http::Request r;
  r.Method = std::move(method);
  auto q = path.find('?');
  if (q != std::string::npos) {
    r.RawQuery = path.substr(q + 1);
    path.resize(q);
  }
  r.Path = path;
  r.Target = path;
  r.Body = std::move(body);
  return r;
}

}  // namespace handlerstest
