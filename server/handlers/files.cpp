// The workspace file endpoints: list a directory, read a text file, download a file's
// bytes, upload a text file. They work on the backend stored for the caller's instance
// and never make one; every client path goes through the backend's ResolvePath first.

#include <cctype>
#include <cstdlib>

#include "backend/sandbox.h"
#include "handlers/handlers.h"
#include "hooks/text_util.h"

namespace handlers {

using http::Request;
using http::ResponseWriter;

namespace {

// "a/b/c.txt" gives "c.txt"; a path with no slash is returned whole, and a trailing slash gives an
// empty name.
std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The size field of a listing line: a decimal integer at its start (leading blanks and a
// sign allowed), 0 when there is none.
int64_t leadingInt(const std::string& text) {
  // " 42 bytes" gives 42 and "x" gives 0.
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  long long v = std::strtoll(p, &end, 10);
  return end == p ? 0 : v;
}

// One entry per line "<path>\t<type in words>\t<size>"; lines with fewer fields are skipped.
core::OrderedJSON listingEntries(const std::string& output) {
  core::OrderedJSON entries = core::OrderedJSON::array();
  // Trimmed first, so a trailing newline does not leave an empty last line.
  std::string_view text = hooks::trimSpace(output);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    // The last line has no newline, and the loop then ends on the empty view.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    std::string path = line.substr(0, t1);
    std::string type = line.substr(t1 + 1, t2 - t1 - 1);
    // Lowercased so that any type containing "directory" becomes "dir"; "Directory" gives "dir",
    // and "regular file" or anything else gives "file".
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entries.push_back(core::OrderedJSON{{"name", lastComponent(path)},
                                        {"path", path},
                                        {"size", leadingInt(line.substr(t2 + 1))},
                                        {"type", type.find("directory") != std::string::npos ? "dir" : "file"}});
  }
  return entries;
}

}  // namespace

// Needs a backend already stored for the caller's instance; a missing path query is resolved as
// "".
void agentHandler::listFiles(ResponseWriter& w, Request& r, const std::string& agentID) {
  auto b = deps.Backends->Get(agentID, user(r));
  if (!b) return writeJSONError(w, 400, "agent has no executable backend");
  auto dir = b->ResolvePath(r.Query("path").value_or(""));
  if (!dir) return writeJSONError(w, 400, dir.error().Text());
  auto res = b->Execute(r.Ctx, backend::LsCommand(*dir));
  // A failed listing still answers 200, with no entries and the resolved path.
  core::OrderedJSON entries = res.ExitCode == 0 ? listingEntries(res.Output) : core::OrderedJSON::array();
  writeJSON(w, 200, core::OrderedJSON{{"entries", std::move(entries)}, {"path", *dir}});
}

void agentHandler::readFile(ResponseWriter& w, Request& r, const std::string& agentID) {
  auto b = deps.Backends->Get(agentID, user(r));
  if (!b) return writeJSONError(w, 400, "agent has no executable backend");
  auto path = b->ResolvePath(r.Query("path").value_or(""));
  if (!path) return writeJSONError(w, 400, path.error().Text());
  auto res = b->Execute(r.Ctx, backend::ReadFileCommand(*path));
  // Any nonzero exit is reported as not found.
  if (res.ExitCode != 0) return writeJSONError(w, 404, "file not found: " + *path);
  writeJSON(w, 200, core::OrderedJSON{{"content", res.Output}, {"path", *path}});
}

void agentHandler::downloadFile(ResponseWriter& w, Request& r) {
  std::string agentID = r.Query("agent_id").value_or("");
  // An absent or empty agent_id means the agent "default".
  if (agentID.empty()) agentID = "default";
  auto b = deps.Backends->Get(agentID, user(r));
  if (!b) return writeJSONError(w, 400, "agent does not have a backend that supports file downloads");
  auto path = b->ResolvePath(r.Query("path").value_or(""));
  if (!path) return writeJSONError(w, 400, path.error().Text());
  auto files = b->DownloadFiles(r.Ctx, {*path});
  // An empty result or an error on the single requested file gives 404.
  if (files.empty() || !files[0].Error.empty()) return writeJSONError(w, 404, "file not found: " + *path);
  w.Header().Set("Content-Type", "application/octet-stream");
  // The download name is the last component of the resolved path, not of the path the client sent.
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + lastComponent(*path) + "\"");
  w.WriteHeader(200);
  w.Write(files[0].Content);
}

namespace {

struct uploadRequest {
  std::string Path;
  std::string Content;
  std::string AgentID;
};

core::Result<uploadRequest> decodeUpload(const std::string& body) {
  auto v = readBodyObject(body, "the upload");
  if (!v) return core::Fail(v.error());
  uploadRequest req;
  using core::json::Read;
  // All three reads run before the loop, which returns the first failure in the listed order.
  for (auto r : {Read(*v, "path", req.Path), Read(*v, "content", req.Content), Read(*v, "agent_id", req.AgentID)})
    if (!r) return core::Fail(r.error());
  return req;
}

}  // namespace

void agentHandler::uploadFile(ResponseWriter& w, Request& r) {
  if (r.Method != "PUT") return http::MethodNotAllowed(w);
  auto req = decodeUpload(r.Body);
  if (!req) return writeJSONError(w, 400, "invalid JSON");
  if (req->AgentID.empty()) req->AgentID = "default";
  auto b = deps.Backends->Get(req->AgentID, user(r));
  if (!b) return writeJSONError(w, 400, "agent does not have a backend that supports file uploads");
  auto path = b->ResolvePath(req->Path);
  if (!path) return writeJSONError(w, 400, path.error().Text());
  auto results = b->UploadFiles(r.Ctx, {backend::FileUpload{*path, req->Content}});
  // An empty result list counts as success; only a reported error on the first upload fails.
  if (!results.empty() && !results[0].Error.empty()) return writeJSONError(w, 500, "upload failed: " + results[0].Error);
  // The size is the content's length in bytes, as decoded from the JSON string.
  writeJSON(w, 200, core::OrderedJSON{{"path", *path}, {"size", req->Content.size()}, {"status", "ok"}});
}

}  // namespace handlers
