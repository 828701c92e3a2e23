// Error values with a cause chain, in the manner of Go's errors package.
//
// An Error is cheap to copy (it shares one immutable node). Fixed errors are
// created once and compared by identity through the chain with Is(), so a
// wrapped "read voucher ack: EOF" still Is(ErrEOF()).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/expected.h"

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A new error with the given text and no cause.
  static Error New(std::string text);
  // "prefix: cause", with cause kept attached.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error whose whole text is given, with cause kept attached (for texts
  // where the cause is not simply appended).
  static Error WithCause(std::string text, const Error& cause);

  // The whole message: the chain of prefixes followed by the innermost cause.
  const std::string& message() const;
  // The attached cause, or nullptr.
  const Error* cause() const { return cause_ ? cause_.get() : nullptr; }
  // True when target is this error or any error in its cause chain.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
  };
  Error(std::shared_ptr<const Node> node, std::shared_ptr<const Error> cause)
      : node_(std::move(node)), cause_(std::move(cause)) {}

  std::shared_ptr<const Node> node_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = base::expected<T, Error>;
using Status = base::expected<void, Error>;

inline base::unexpected<Error> Fail(Error e) { return base::unexpected<Error>(std::move(e)); }
inline base::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

// Fixed errors of the byte streams.
const Error& ErrEOF();               // "EOF": the stream ended at a boundary
const Error& ErrUnexpectedEOF();     // "unexpected EOF": it ended inside a unit
const Error& ErrTimeout();           // "i/o timeout": a deadline passed
const Error& ErrClosed();            // "use of closed network connection"

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
