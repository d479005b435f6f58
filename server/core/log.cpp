#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "core/text.h"

namespace core {

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  // Values in log lines come from requests, models and commands: escaped, none of them
  // can forge a line of its own or send a terminal escape to whoever reads the log.
  if (text.ends_with('\n')) text.remove_suffix(1);
  line += EscapeControls(text);
  line.push_back('\n');
  // One write(2) per line: POSIX keeps a single write to a pipe or file unbroken.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace core
