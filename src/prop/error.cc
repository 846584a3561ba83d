/*
 * Errors are immutable, reference-counted chain nodes: copying one shares its node, and equality
 * compares nodes, not texts.
 */
#include "prop/error.h"

namespace prop {

struct Error::Rep {
  std::string text;
  Error cause;
};

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), {}})) {}

// The text is joined here, once, while the cause is kept for Is(): wrapping ErrEOF() in "failed to
// reading body" gives "failed to reading body: EOF". A null cause still yields a non-null error.
Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e;
  std::string text(context);
  if (cause) {
    text += ": ";
    text += cause.Text();
  }
  e.rep_ = std::make_shared<Rep>(Rep{std::move(text), cause});
  return e;
}

const std::string& Error::Text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error{}; }

// The walk stops at the first null error, so a null `other` never matches, even against a null
// error.
bool Error::Is(const Error& other) const {
  for (Error e = *this; e; e = e.Cause()) {
    if (e == other) return true;
  }
  return false;
}

// The sentinels are never destroyed: the connection's thread may still reach for one while
// exit() runs the destructors.
const Error& ErrEOF() {
  // Built once, on the first call; a second Error("EOF") would have its own node and match nothing
  // here.
  static const Error* const e = new Error("EOF");
  return *e;
}
const Error& ErrUnexpectedEOF() {
  static const Error* const e = new Error("unexpected EOF");
  return *e;
}
const Error& ErrReadTimeout() {
  static const Error* const e = new Error("i/o timeout");
  return *e;
}
const Error& ErrTimeout() {
  static const Error* const e = new Error("request timeout");
  return *e;
}
const Error& ErrClientClosed() {
  static const Error* const e = new Error("client has closed");
  return *e;
}

}  // namespace prop
