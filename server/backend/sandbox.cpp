#include "backend/sandbox.h"

#include <fmt/format.h>

#include "backend/paths.h"

namespace backend {
namespace {

// The text with every single quote closed, escaped and reopened; the caller supplies the
// surrounding quotes.
std::string escapeSingleQuotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out;
}

// The edit script. The three texts arrive as arguments; os.fsencode gives back their
// exact bytes, and the file is read and written as bytes, so line ends and bytes that
// are not UTF-8 stay as they were. An old text written with "\n" line ends also matches
// a file with "\r\n" line ends (the new text then gets "\r\n" too), as text read in
// text mode would.
constexpr std::string_view kEditScript = R"PY(import os, sys
path = sys.argv[1]
old = os.fsencode(sys.argv[2])
new = os.fsencode(sys.argv[3])
with open(path, "rb") as f:
    content = f.read()
at = content.find(old)
if at < 0 and b"\n" in old and b"\r\n" not in old and b"\r\n" in content:
    crlf_old = old.replace(b"\n", b"\r\n")
    at = content.find(crlf_old)
    if at >= 0:
        old = crlf_old
        new = new.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
if at < 0:
    sys.stderr.write("Error: old_text not found in file\n")
    sys.exit(1)
content = content[:at] + new + content[at + len(old):]
with open(path, "wb") as f:
    f.write(content)
os.chmod(path, 0o666)
print("OK")
)PY";

}  // namespace

std::string shellQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shellQuoteOperand(std::string_view path) {
  if (path.starts_with('-')) return shellQuote("./" + std::string(path));
  return shellQuote(path);
}

std::string LsCommand(std::string_view dir) {
  const std::string q = shellQuote(dir);
  // The filters drop the lines of "." and "..": a first field ending in "/." or "/..",
  // followed by the type and the size that close every line.
  return fmt::format(
      "stat -c \"%n\t%F\t%s\" {0}/* {0}/.* 2>/dev/null"
      " | grep -v '/\\.\t[^\t]*\t[0-9]*$'"
      " | grep -v '/\\.\\.\t[^\t]*\t[0-9]*$'",
      q);
}

std::string ReadFileCommand(std::string_view path) { return "cat " + shellQuote(path); }

std::string WriteFileCommand(std::string_view path, std::string_view content) {
  const std::string q = shellQuote(path);
  return fmt::format("mkdir -p {} && printf '%s' '{}' > {} && chmod 666 {}", shellQuote(parentDir(path)),
                     escapeSingleQuotes(content), q, q);
}

std::string EditFileCommand(std::string_view path, std::string_view oldText, std::string_view newText) {
  return fmt::format("python3 -c {} {} {} {} 2>&1", shellQuote(kEditScript), shellQuote(path), shellQuote(oldText),
                     shellQuote(newText));
}

std::string GrepCommand(std::string_view pattern, std::string_view path) {
  // -e keeps a pattern that begins with "-" from being read as an option.
  return fmt::format("grep -rn -e {} {} 2>/dev/null || true", shellQuote(pattern), shellQuote(path));
}

std::string GlobCommand(std::string_view pattern, std::string_view path) {
  return fmt::format("find {} -name {} -type f 2>/dev/null | head -100", shellQuote(path), shellQuote(pattern));
}

}  // namespace backend
