/*
 * Builds errors as shared immutable nodes with an optional cause, and compares them by node
 * address, not by text. Each fixed error is a function-local static, so it is created on first use
 * and keeps one node from then on.
 */
#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text)}), nullptr);
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return WithCause(fmt::format("{}: {}", prefix, cause.message()), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text)}), std::make_shared<const Error>(cause));
}

// A moved-from error has no node; the static string gives the returned reference something lasting
// to point at.
const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

}  // namespace base
