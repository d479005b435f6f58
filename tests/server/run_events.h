/*
 * Splits a server-sent event body into blocks that end in a blank line, and reads each block's id,
 * event and data lines into a NumberedEvent. Blocks without an event line are dropped, and the
 * data line is parsed as one JSON value.
 */
#pragma once
// Server-sent events with their numbers, as resumable streams write them.

#include <string>
#include <vector>

#include "core/json.h"

namespace servertest {

struct NumberedEvent {
  int64_t id = 0;  // 0: the event had no id line
  std::string name;
  core::JSON data;
};

inline std::vector<NumberedEvent> ParseNumberedEvents(const std::string& body) {
  std::vector<NumberedEvent> out;
  size_t pos = 0;
  while (pos < body.size()) {
    // A block with no closing blank line, such as one from a stream cut off mid-event, is left
    // out.
    size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    NumberedEvent e;
    size_t at = 0;
    while (at < block.size()) {
      size_t nl = block.find('\n', at);
      std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? block.size() : nl + 1;
      if (line.starts_with("id: ")) e.id = std::stoll(line.substr(4));
      else if (line.starts_with("event: ")) e.name = line.substr(7);
      else if (line.starts_with("data: ")) e.data = core::JSON::parse(line.substr(6));
    }
    if (!e.name.empty()) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace servertest
