/*
 * Wraps libpq: runs a statement or a parameterized query, connects with this server's default
 * settings, and turns libpq's multi-line messages into one-line errors. PGExec and PGQuery both
 * count only COMMAND_OK and TUPLES_OK as success. On failure they build the error through
 * resultError, which prefers the result's own message and falls back to the connection's.
 */
#include "storage/postgres.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace storage {

int64_t PGResult::Int(int row, int col) const {
  const char* p = PQgetvalue(r_.get(), row, col);
  int64_t v = 0;
  // The from_chars result is not checked: a NULL or non-numeric field leaves v at 0, and "12abc"
  // reads as 12.
  std::from_chars(p, p + PQgetlength(r_.get(), row, col), v);
  return v;
}

namespace {

// libpq's messages span lines and indent them with tabs: one line, single spaces.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    // This skips a leading space and any space that follows another: "a\n\tb" becomes "a b".
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string PGErrorText(PGconn* conn) {
  std::string text = oneLine(conn ? PQerrorMessage(conn) : "out of memory");
  return text.empty() ? "unknown error" : text;
}

namespace {

core::Error resultError(PGconn* conn, PGresult* r) {
  std::string why = oneLine(r ? PQresultErrorMessage(r) : "");
  return core::Error(fmt::format("postgres: {}", why.empty() ? PGErrorText(conn) : why));
}

}  // namespace

core::Result<> PGExec(PGconn* conn, const std::string& sql) {
  PGResult r(PQexec(conn, sql.c_str()));
  // A null result is treated as a fatal error; resultError then falls back to the connection's
  // message.
  const auto status = r.Raw() ? PQresultStatus(r.Raw()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
  return core::Fail(resultError(conn, r.Raw()));
}

core::Result<PGResult> PGQuery(PGconn* conn, std::string_view sql, std::initializer_list<PGParam> params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<std::string> owned;  // libpq wants each text parameter NUL-terminated
  // Reserving up front means emplace_back never reallocates, which would leave the c_str()
  // pointers already in values dangling.
  owned.reserve(params.size());
  for (const auto& p : params) {
    // A parameter that tests false is sent as SQL NULL.
    if (!p) {
      values.push_back(nullptr);
      lengths.push_back(0);
      continue;
    }
    owned.emplace_back(*p);
    values.push_back(owned.back().c_str());
    lengths.push_back(static_cast<int>(p->size()));
  }
  const std::string text(sql);
  // No types or formats are given, so every parameter is sent as text, its type is inferred by the
  // server, and results come back as text.
  PGResult r(PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                          nullptr, 0));
  auto* raw = r.Raw();
  const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  return core::Fail(resultError(conn, raw));
}

core::Result<PGconnPtr> PGConnect(const std::string& url) {
  // connect_timeout first: a value the URL gives itself comes later and wins.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "varnd", url.c_str(), nullptr};
  // expand_dbname = 1 makes libpq read the dbname value as a full connection URL, whose own
  // settings override the defaults before it.
  PGconnPtr conn(PQconnectdbParams(keys, values, 1));
  // The server's notices ("relation already exists, skipping") are not for stderr.
  if (conn) PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  if (conn && PQstatus(conn.get()) == CONNECTION_OK) return conn;
  // libpq quotes a URL it cannot read in full, password included.
  const std::string masked = core::MaskURL(url);
  std::string why = PGErrorText(conn.get());
  // Each copy of the raw URL in the message is replaced, and the search resumes past the inserted
  // mask, so a mask that contains the URL is not matched again.
  for (size_t at = why.find(url); !url.empty() && at != std::string::npos; at = why.find(url, at + masked.size()))
    why.replace(at, url.size(), masked);
  return core::Fail(core::Error(fmt::format("connecting to {}: {}", core::Quote(masked), why)));
}

}  // namespace storage
