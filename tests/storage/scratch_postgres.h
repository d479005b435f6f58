#pragma once
// A database of its own for one test, on the PostgreSQL server VARND_POSTGRES_URL names
// (scripts/postgres-test-env starts one): created fresh under a unique name, dropped at
// the end, so tests running at the same time never see each other's rows.
//
// Without VARND_POSTGRES_URL the tests that need one skip, unless
// VARND_REQUIRE_POSTGRES=1 says they must run: then they fail.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "storage/postgres.h"

namespace testsupport {

inline const char* PostgresServerURL() {
  const char* url = std::getenv("VARND_POSTGRES_URL");
  return url && *url ? url : nullptr;
}

inline bool PostgresRequired() {
  const char* v = std::getenv("VARND_REQUIRE_POSTGRES");
  return v && std::string(v) == "1";
}

// In a test body or SetUp: skips, or fails when required, without a server.
#define VARND_NEED_POSTGRES()                                                             \
  do {                                                                                    \
    if (!::testsupport::PostgresServerURL()) {                                            \
      if (::testsupport::PostgresRequired()) FAIL() << "VARND_POSTGRES_URL is not set";   \
      GTEST_SKIP() << "no PostgreSQL server (VARND_POSTGRES_URL)";                        \
    }                                                                                     \
  } while (0)

// The URL with its database name replaced.
inline std::string WithDatabase(const std::string& url, const std::string& name) {
  const size_t authority = url.find("://");
  const size_t start = authority == std::string::npos ? 0 : authority + 3;
  const size_t query = url.find('?', start);
  const size_t slash = url.find('/', start);
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    const size_t at = query == std::string::npos ? url.size() : query;
    return url.substr(0, at) + "/" + name + url.substr(at);
  }
  const size_t end = query == std::string::npos ? url.size() : query;
  return url.substr(0, slash + 1) + name + url.substr(end);
}

class ScratchPostgres {
 public:
  // Call only when PostgresServerURL() is set.
  ScratchPostgres() : server_(PostgresServerURL()) {
    static std::atomic<int> counter{0};
    name_ = "varnd_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    Server("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    Server("CREATE DATABASE " + name_);
    url_ = WithDatabase(server_, name_);
  }
  ~ScratchPostgres() { Server("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

  const std::string& URL() const { return url_; }
  const std::string& Name() const { return name_; }

  // Runs statements on the server's own database (to create, alter or drop this one).
  void Server(const std::string& sql) const { run(server_, sql); }
  // Runs statements in this database.
  void Here(const std::string& sql) const { run(url_, sql); }

 private:
  static void run(const std::string& url, const std::string& sql) {
    auto conn = storage::PGConnect(url);
    ASSERT_TRUE(conn) << conn.error().Text();
    auto r = storage::PGExec(conn->get(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  std::string server_, name_, url_;
};

}  // namespace testsupport
