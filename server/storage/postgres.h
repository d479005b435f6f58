#pragma once
// A thin layer over libpq: an owned connection, an owned result, and queries that are
// always parameterised (values travel apart from the SQL text, as text). Errors come
// back as values carrying PostgreSQL's own message.

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace storage {

struct PGconnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnFree>;

class PGResult {
 public:
  explicit PGResult(PGresult* r) : r_(r) {}
  int Rows() const { return PQntuples(r_.get()); }
  bool Null(int row, int col) const { return PQgetisnull(r_.get(), row, col); }
  std::string Text(int row, int col) const {
    return std::string(PQgetvalue(r_.get(), row, col), static_cast<size_t>(PQgetlength(r_.get(), row, col)));
  }
  int64_t Int(int row, int col) const;
  PGresult* Raw() const { return r_.get(); }

 private:
  struct Free {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Free> r_;
};

// A query parameter: text, or SQL NULL.
using PGParam = std::optional<std::string_view>;

// Runs one statement with its parameters ($1, $2, ...).
core::Result<PGResult> PGQuery(PGconn* conn, std::string_view sql, std::initializer_list<PGParam> params = {});

// Runs statements without parameters, several separated by ";" (schema steps).
core::Result<> PGExec(PGconn* conn, const std::string& sql);

// Connects to the URL (or key=value string) libpq understands. A connection that cannot
// be made within connect_timeout (10 s unless the URL says) fails with libpq's reason,
// naming the place without its password.
core::Result<PGconnPtr> PGConnect(const std::string& url);

// libpq's last error on the connection, on one line.
std::string PGErrorText(PGconn* conn);

}  // namespace storage
