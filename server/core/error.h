#pragma once
// Errors are values: a text plus, optionally, the inner error it wraps, so a caller can
// still reach the cause ("LLM call: %w" keeps the provider's error attached).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace core {

class Error {
 public:
  explicit Error(std::string text) : node_(std::make_shared<const Node>(Node{std::move(text), nullptr})) {}
  Error(std::string text, const Error& inner)
      : node_(std::make_shared<const Node>(Node{std::move(text), inner.node_})) {}

  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The wrapped error, if any.
  std::optional<Error> Unwrap() const {
    if (!node_->inner) return std::nullopt;
    return Error(node_->inner);
  }

  // True when this error or one it wraps is the very same error value as target
  // (sentinel errors such as Canceled() are compared by identity, not by text).
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n; n = n->inner.get())
      if (n == target.node_.get()) return true;
    return false;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> inner;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

namespace detail {
template <class T>
constexpr bool isError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <class First, class... Rest>
const Error* firstError(const First& first, const Rest&... rest) {
  if constexpr (isError<First>) return &first;
  else if constexpr (sizeof...(Rest) > 0) return firstError(rest...);
  else return nullptr;
}
}  // namespace detail

// Errorf formats with fmt syntax; the first Error among the arguments becomes the inner
// error (the "%w" of the message), so Errorf("LLM call: {}", err) wraps err.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  if constexpr (sizeof...(Args) > 0) {
    if (const Error* inner = detail::firstError(args...)) return Error(std::move(text), *inner);
  }
  return Error(std::move(text));
}

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
