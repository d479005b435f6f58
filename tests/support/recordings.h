#pragma once
// The provider streams recorded from real services (tests/llm/recordings): each NAME.sse
// (the body as sent) with NAME.json (what the stream rules must give).

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The recordings kept in the repository; VARND_RECORDINGS_DIR points elsewhere.
inline std::filesystem::path RecordingsDir() {
  if (const char* dir = std::getenv("VARND_RECORDINGS_DIR"); dir && *dir) return std::filesystem::path(dir);
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "llm" / "recordings";
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The recordings' names, sorted.
inline std::vector<std::string> RecordingNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(RecordingsDir(), ec))
    if (e.path().extension() == ".sse") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Streams that carry a provider's error inside a 200 answer: the call must fail, with
// this text.
inline const std::map<std::string, std::string> kFailingRecordings = {
    {"openrouter_midstream_error", "LLM stream error: Token limit reached"},
    {"groq_event_error", "LLM stream error: invalid_request_error: Tool call validation failed"},
    {"anthropic_docs_error_event", "Anthropic stream error: overloaded_error: Overloaded"},
};

}  // namespace testsupport
