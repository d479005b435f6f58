#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/text.h"

namespace core::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// How errors name the exchange: "Post", "Get", ...
std::string methodOp(const std::string& method) {
  if (method.empty()) return "Get";
  std::string op = method;
  for (size_t i = 1; i < op.size(); i++) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// The URL as errors show it: a password in it is masked.
std::string redactURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hostStart = scheme + 3;
  size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  size_t at = url.rfind('@', hostEnd);
  if (at == std::string::npos || at < hostStart) return url;
  size_t colon = url.find(':', hostStart);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A curl multi handle with one easy handle. The multi handle owns the connection cache,
// so a session that goes back to the pool keeps its connections open for the next call.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // scheme://host:port of the last exchange

  Session() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    // A handful of idle connections per session is plenty: calls through one session
    // are sequential.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
  }
  ~Session() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    origin = fmt::format("{}://{}:{}", scheme ? scheme : "", host ? host : "", port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

class Pool {
 public:
  std::unique_ptr<Session> Get(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      // Prefer the most recent session that talked to the same origin: its connection
      // is the one most likely still open.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          auto s = std::move(*it);
          idle_.erase(std::next(it).base());
          return s;
        }
      }
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    return std::make_unique<Session>();
  }

  void Put(std::unique_ptr<Session> s) {
    std::unique_ptr<Session> drop;
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(s));
    if (idle_.size() > kMaxIdle) {
      drop = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

// One exchange in flight. The transfer is driven by whoever waits for it (Do for the
// headers, the Response's readers for the body), so bytes are handed on as they arrive
// and no thread is spent per request.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Session> session, const Context& ctx, const Request& req)
      : pool_(std::move(pool)), session_(std::move(session)), ctx_(ctx), req_(req), op_(methodOp(req.Method)),
        shownURL_(redactURL(req.URL)) {
    errbuf_[0] = 0;
  }

  ~Transfer() { release(); }

  Result<> Start() {
    if (auto err = ctx_.Err()) return Fail(wrap(*err));
    if (auto err = configure(); !err) return err;
    // Wakes the poll below when the context ends, however long the peer stays silent.
    CURLM* multi = session_->multi;
    wake_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });
    CURLMcode mc = curl_multi_add_handle(session_->multi, session_->easy);
    if (mc != CURLM_OK) return Fail(wrapText(curl_multi_strerror(mc)));
    added_ = true;
    while (!headersDone_ && !finished_) {
      if (auto r = step([this] { return headersDone_; }); !r) return Fail(wrap(r.error()));
    }
    // A failure after the headers belongs to the body: the reader meets it after the
    // bytes that did arrive.
    if (finished_ && result_ != CURLE_OK && !headersDone_) return Fail(wrap(transferError()));
    if (session_) curl_easy_getinfo(session_->easy, CURLINFO_RESPONSE_CODE, &status_);
    return {};
  }

  int Status() const { return static_cast<int>(status_); }
  const std::vector<Header>& Headers() const { return headers_; }

  // Waits until more body bytes are buffered or the transfer has ended. An error when
  // the transfer failed or the context ended.
  Result<> more() {
    size_t had = buf_.size();
    while (buf_.size() == had && !finished_) {
      if (auto r = step([&] { return buf_.size() != had; }); !r) return Fail(r.error());
    }
    if (finished_ && result_ != CURLE_OK && buf_.size() == had) return Fail(transferError());
    return {};
  }

  bool finished() const { return finished_; }
  bool failed() const { return finished_ && result_ != CURLE_OK; }
  std::string& buffer() { return buf_; }

 private:
  // One round of driving the transfer: let curl move bytes, then, unless that already
  // gave the caller what it waits for, wait for socket activity or the context's wake-up.
  // Fails only when the context ended.
  template <class Ready>
  Result<> step(Ready ready) {
    if (auto err = ctx_.Err()) {
      abort();
      return Fail(*err);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(session_->multi, &running);
    if (mc != CURLM_OK) {
      snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
      finish(CURLE_RECV_ERROR);
      return {};
    }
    collectDone();
    if (finished_ || ready()) return {};
    if (auto err = ctx_.Err()) {
      abort();
      return Fail(*err);
    }
    int numfds = 0;
    curl_multi_poll(session_->multi, nullptr, 0, 1000, &numfds);
    return {};
  }

  void collectDone() {
    int left = 0;
    while (!finished_) {
      CURLMsg* msg = curl_multi_info_read(session_->multi, &left);
      if (!msg) break;
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == session_->easy) finish(msg->data.result);
    }
  }

  void finish(CURLcode code) {
    if (finished_) return;
    finished_ = true;
    result_ = code;
    curl_easy_getinfo(session_->easy, CURLINFO_OS_ERRNO, &osErrno_);
    curl_easy_getinfo(session_->easy, CURLINFO_RESPONSE_CODE, &status_);
    // A finished exchange hands its session (and a kept-alive connection) back at once,
    // even while the caller still holds the Response.
    release();
  }

  void abort() {
    if (finished_) {
      release();
      return;
    }
    finished_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
    release();
  }

  // Returns the session to the pool. Removing an unfinished transfer closes its
  // connection, so nothing half-read is ever reused.
  void release() {
    wake_ = DoneCallback();
    if (!session_) return;
    if (added_) {
      curl_multi_remove_handle(session_->multi, session_->easy);
      added_ = false;
    }
    curl_easy_reset(session_->easy);
    session_->origin = originOf(req_.URL);
    if (slist_) {
      curl_slist_free_all(slist_);
      slist_ = nullptr;
    }
    pool_->Put(std::move(session_));
  }

  Result<> configure() {
    CURL* e = session_->easy;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, req_.URL.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req_.FollowRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    if (req_.Timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req_.Timeout.count()));
    if (req_.ConnectTimeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.ConnectTimeout.count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);

    const std::string& m = req_.Method.empty() ? std::string("GET") : req_.Method;
    if (m == "GET" && req_.Body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
      if (m == "POST" || !req_.Body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.Body.data());
      }
    }

    bool hasContentType = false;
    bool hasExpect = false;
    for (const auto& h : req_.Headers) {
      if (h.Name.find_first_of("\r\n:") != std::string::npos || h.Value.find_first_of("\r\n") != std::string::npos)
        return Fail(wrapText(fmt::format("invalid header field {}", Quote(h.Name))));
      if (EqualFoldASCII(h.Name, "Content-Type")) hasContentType = true;
      if (EqualFoldASCII(h.Name, "Expect")) hasExpect = true;
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      std::string line = h.Value.empty() ? h.Name + ";" : h.Name + ": " + h.Value;
      slist_ = curl_slist_append(slist_, line.c_str());
    }
    // curl would otherwise label a body as a form and hold it back for "100 Continue".
    if (!hasContentType) slist_ = curl_slist_append(slist_, "Content-Type:");
    if (!hasExpect) slist_ = curl_slist_append(slist_, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_);
    return {};
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->headersDone_ = true;
    t->buf_.append(data, size * n);
    return size * n;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(t->session_->easy, CURLINFO_RESPONSE_CODE, &code);
      bool interim = code / 100 == 1;
      bool redirect = t->req_.FollowRedirects && t->sawLocation_ && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
      // Headers of an interim or followed response are not the answer's.
      if (!interim && !redirect) t->headersDone_ = true;
      t->sawLocation_ = false;
      return size * n;
    }
    if (line.starts_with("HTTP/")) {
      t->headers_.clear();
      t->sawLocation_ = false;
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (EqualFoldASCII(name, "Location")) t->sawLocation_ = true;
    t->headers_.push_back(Header{std::string(name), std::string(value)});
    return size * n;
  }

  // curl reports both limits alike; the connect limit is the one hit when no answer began
  // and the exchange's own limit had not yet run out.
  bool connectTimedOut() const {
    if (result_ != CURLE_OPERATION_TIMEDOUT || status_ != 0 || headersDone_) return false;
    return req_.Timeout.count() == 0 || Clock::now() - started_ < req_.Timeout;
  }

  // The reason a finished, failed transfer gives, in the words a caller expects.
  Error transferError() const {
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT:
        if (connectTimedOut()) return Error(fmt::format("dial tcp {}: i/o timeout", hostPort()));
        // Errors while reading the body carry no URL, as a body reader's errors do not.
        return Error(fmt::format("{} ({})", DeadlineExceeded().Text(),
                                 headersDone_ ? "Client.Timeout or context cancellation while reading body"
                                              : "Client.Timeout exceeded while awaiting headers"),
                     DeadlineExceeded());
      case CURLE_COULDNT_CONNECT:
        if (osErrno_ != 0) return Error(fmt::format("dial tcp {}: connect: {}", hostPort(), lowerFirst(std::strerror(static_cast<int>(osErrno_)))));
        break;
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error(fmt::format("dial tcp: lookup {}: no such host", host()));
      case CURLE_PARTIAL_FILE:
        return Error("unexpected EOF");
      case CURLE_GOT_NOTHING:
        return Error("EOF");
      default:
        break;
    }
    if (errbuf_[0]) return Error(std::string(errbuf_));
    return Error(curl_easy_strerror(result_));
  }

  std::string host() const {
    std::string o = originOf(req_.URL);
    size_t s = o.find("://");
    std::string hp = s == std::string::npos ? o : o.substr(s + 3);
    size_t colon = hp.rfind(':');
    return colon == std::string::npos ? hp : hp.substr(0, colon);
  }

  std::string hostPort() const {
    std::string o = originOf(req_.URL);
    size_t s = o.find("://");
    return s == std::string::npos ? o : o.substr(s + 3);
  }

  Error wrap(const Error& reason) const { return Errorf("{} {}: {}", op_, Quote(shownURL_), reason); }
  Error wrapText(std::string_view reason) const { return Error(fmt::format("{} {}: {}", op_, Quote(shownURL_), reason)); }

  std::shared_ptr<Pool> pool_;  // shared: a Response may outlive its client
  std::unique_ptr<Session> session_;
  Context ctx_;
  const Request req_;
  const std::string op_;
  const std::string shownURL_;
  DoneCallback wake_;
  curl_slist* slist_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool added_ = false;
  bool headersDone_ = false;
  bool sawLocation_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  long osErrno_ = 0;
  std::vector<Header> headers_;
  std::string buf_;
  Clock::time_point started_ = Clock::now();
};

class CurlResponse final : public Response {
 public:
  explicit CurlResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}

  int Status() const override { return t_->Status(); }
  const std::vector<http::Header>& Headers() const override { return t_->Headers(); }

  std::optional<std::string> HeaderValue(std::string_view name) const override {
    for (const auto& h : t_->Headers())
      if (EqualFoldASCII(h.Name, name)) return h.Value;
    return std::nullopt;
  }

  Result<std::string> ReadAll(size_t limit) override {
    if (err_) return Fail(*err_);
    std::string& buf = t_->buffer();
    while (true) {
      if (buf.size() - pos_ > limit) return failWith(Error(fmt::format("http: response body too large (over {} bytes)", limit)));
      if (t_->finished() && !t_->failed()) break;
      if (auto r = t_->more(); !r) return failWith(r.error());
    }
    std::string out = buf.substr(pos_);
    buf.clear();
    pos_ = 0;
    scanned_ = 0;
    return out;
  }

  Result<std::optional<std::string>> ReadLine(size_t maxLine) override {
    if (err_) return Fail(*err_);
    std::string& buf = t_->buffer();
    while (true) {
      size_t from = std::max(pos_, scanned_);
      size_t nl = buf.find('\n', from);
      if (nl != std::string::npos) {
        size_t end = nl;
        if (end > pos_ && buf[end - 1] == '\r') end--;
        if (end - pos_ > maxLine) return failWith(tooLong(maxLine));
        std::string line = buf.substr(pos_, end - pos_);
        pos_ = nl + 1;
        scanned_ = pos_;
        compact(buf);
        return std::optional<std::string>(std::move(line));
      }
      scanned_ = buf.size();
      size_t pending = buf.size() - pos_;
      // A line longer than the limit fails as soon as it is known to be, without
      // buffering the rest of it (one extra byte may be the "\r" of "\r\n").
      if (pending > maxLine + 1 || (pending == maxLine + 1 && buf.back() != '\r'))
        return failWith(tooLong(maxLine));
      if (t_->finished() && !t_->failed()) {
        if (pending == 0) return std::optional<std::string>();
        size_t end = buf.size();
        if (buf[end - 1] == '\r') end--;
        if (end - pos_ > maxLine) return failWith(tooLong(maxLine));
        std::string line = buf.substr(pos_, end - pos_);
        buf.clear();
        pos_ = scanned_ = 0;
        return std::optional<std::string>(std::move(line));
      }
      if (auto r = t_->more(); !r) return failWith(r.error());
    }
  }

 private:
  static Error tooLong(size_t maxLine) {
    return Error(fmt::format("line too long (over {} bytes)", maxLine));
  }

  template <class T = void>
  std::unexpected<Error> failWith(Error e) {
    err_ = e;
    return Fail(std::move(e));
  }

  void compact(std::string& buf) {
    if (pos_ >= 64 * 1024 && pos_ * 2 >= buf.size()) {
      buf.erase(0, pos_);
      scanned_ -= pos_;
      pos_ = 0;
    }
  }

  std::unique_ptr<Transfer> t_;
  size_t pos_ = 0;
  size_t scanned_ = 0;
  std::optional<Error> err_;
};

class CurlClient final : public Client {
 public:
  CurlClient() { globalInit(); }

  Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req) override {
    auto t = std::make_unique<Transfer>(pool_, pool_->Get(originOf(req.URL)), ctx, req);
    if (auto r = t->Start(); !r) return Fail(r.error());
    return std::unique_ptr<Response>(new CurlResponse(std::move(t)));
  }

 private:
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

}  // namespace

Client& DefaultClient() {
  // Never destroyed: calls may still be running while the process exits.
  static Client* client = new CurlClient();
  return *client;
}

std::unique_ptr<Client> NewClient() { return std::make_unique<CurlClient>(); }

}  // namespace core::http
