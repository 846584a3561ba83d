/*
 * Implements an error as a shared pointer to an immutable record, where a null pointer means
 * success. Copies share the record and so compare equal, while two errors built separately from
 * the same text do not. Wrapping links records into a chain that Is walks through Cause.
 */
#include "norvane/error.h"

namespace norvane {

struct Error::Rep {
  std::string text;
  ErrorKind kind;
  bool temporary;
  Error cause;
};

ErrorKind Error::Kind() const { return rep_ ? rep_->kind : ErrorKind::kPlain; }
bool Error::Temporary() const { return rep_ && rep_->temporary; }
Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

Error::Error(std::string text, ErrorKind kind, bool temporary)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), kind, temporary, Error()})) {}

// Wrapping "dial" around ErrEOF() gives the text "dial: EOF". The result is plain and not
// temporary whatever the cause was, so those properties must be read from Cause(). A null cause
// still yields a non-null error.
Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e;
  std::string text(context);
  text += ": ";
  text += cause.Text();
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), ErrorKind::kPlain, false, cause});
  return e;
}

const std::string& Error::Text() const {
  static const std::string* const kEmpty = new std::string();  // never destroyed, as the sentinels below
  return rep_ ? rep_->text : *kEmpty;
}

// Compares identity at each link, never text. A null `other` matches nothing, since the loop stops
// at the first null error.
bool Error::Is(const Error& other) const {
  for (Error e = *this; e; e = e.Cause()) {
    if (e == other) return true;
  }
  return false;
}

// Never destroyed: the framework's I/O threads run until the process ends, and a connection
// that winds down while exit() runs its destructors still reaches for these.
#define NORVANE_SENTINEL(fn, text)                   \
  const Error& fn() {                                \
    static const Error* const e = new Error{text};   \
    return *e;                                       \
  }

NORVANE_SENTINEL(ErrConnIsClosed, "connection is closed")
NORVANE_SENTINEL(ErrClientRequestTimeout, "client request timeout")
NORVANE_SENTINEL(ErrServiceListEmpty, "service list is empty")
NORVANE_SENTINEL(ErrCreateFilterClient, "failed to create filter client")
NORVANE_SENTINEL(ErrServeAddrInvalid, "serve addr invalid")
NORVANE_SENTINEL(ErrProtocolTypeInvalid, "protocol type invalid")
NORVANE_SENTINEL(ErrMessageLengthInvalid, "message length invalid")
NORVANE_SENTINEL(ErrEOF, "EOF")
NORVANE_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
NORVANE_SENTINEL(ErrValueException, "value exception")
NORVANE_SENTINEL(ErrNewFuncUndefined, "new func undefined")

#undef NORVANE_SENTINEL

}  // namespace norvane
