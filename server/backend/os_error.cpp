/*
 * Turns errno values into C library messages with the first letter in lower case, and builds "<op>
 * <path>: <reason>" errors. Missing-file errors wrap the shared NotExist error so callers can test
 * for them.
 */
#include "backend/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace backend {

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

const core::Error& NotExist() {
  // A function-local static, so every call returns the same instance.
  static const core::Error err("file does not exist");
  return err;
}

core::Error pathError(std::string_view op, std::string_view path, int e) {
  std::string text = fmt::format("{} {}: {}", op, path, errnoText(e));
  if (e == ENOENT) return core::Error(std::move(text), NotExist());
  return core::Error(std::move(text));
}

}  // namespace backend
