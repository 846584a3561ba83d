/*
 * Keeps each error as an immutable node behind a shared pointer, so copying a handle keeps its
 * identity. Wrapping puts a new node in front with the old one as its cause, which makes a chain
 * that Text reads from the outside in and Root follows to its end. ErrCode looks at the outermost
 * node alone, so the code of a wrapped table value is found by taking Root first.
 */
#include "base/errs.h"

namespace share::errs {

// The cause is fixed when a node is built, so chains cannot loop and the walks over them end. The
// coded flag tells a table value with code 0 from an error without a code.
struct Error::Rep {
  std::string message;
  Error cause;
  int32_t code = 0;
  bool coded = false;
};

Error Error::New(std::string message) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), Error{}, 0, false});
  return e;
}

Error Error::Coded(int32_t code, std::string message) {
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{std::move(message), Error{}, code, true});
  return e;
}

std::string Error::Text() const {
  if (!rep_) return "ok";
  std::string out = rep_->message;
  // Raw pointers are enough here, since rep_ holds the first node and each node holds the next.
  for (const Rep* r = rep_->cause.rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    out += ": ";
    out += r->message;
  }
  return out;
}

// The view points into the node, so it is valid only while some handle keeps that node alive.
std::string_view Error::Message() const noexcept { return rep_ ? std::string_view(rep_->message) : "ok"; }

Error Error::Cause() const noexcept { return rep_ ? rep_->cause : Error{}; }

Error Wrap(Error cause, std::string context) {
  if (!cause) return Error{};
  Error e;
  e.rep_ = std::make_shared<const Error::Rep>(Error::Rep{std::move(context), std::move(cause), 0, false});
  return e;
}

Error Root(Error err) noexcept {
  while (err) {
    // Looks one step ahead, because moving on to an empty cause would lose the last real error.
    Error next = err.Cause();
    if (!next) break;
    err = std::move(next);
  }
  return err;
}

int32_t ErrCode(const Error& err) noexcept {
  if (!err.rep_) return 0;
  // ShareLimit itself gives 2000001, but wrapped it gives 100000.
  return err.rep_->coded ? err.rep_->code : 100000;
}

// Success holds a node, so it tests true as an error although its code is 0; "no error" is a
// default Error.
const Error Success = Error::Coded(0, "ok");
const Error ErrAuthorized = Error::Coded(401, "unauthorized request");
const Error ErrUserNotMch = Error::Coded(402, "please find the administrator to bind the merchant for user");
// Shares its code with uncoded errors, so 100000 alone does not identify this value.
const Error Unknown = Error::Coded(100000, "unknown errs");
const Error System = Error::Coded(100001, "system errs");
const Error Server = Error::Coded(100002, "server disable");
const Error Media = Error::Coded(100004, "unsupported media types");
const Error ParamInvalid = Error::Coded(100005, "invalid parameters, please refer to the document");
const Error Busy = Error::Coded(100006, "system busy");
const Error TimeOut = Error::Coded(100007, "time out");
const Error MissParam = Error::Coded(100008, "missing required parameters, please refer to the document");
const Error BadMsg = Error::Coded(100009, "bad message");
const Error RemoteSvr = Error::Coded(100010, "some errors occurred in the remote service");
const Error RPC = Error::Coded(100011, "rpc failed");
const Error FileExists = Error::Coded(100012, "the file already exists");
const Error ShareLimit = Error::Coded(2000001, "the maximum number of share has been reached today");
const Error UnknownFuncTag = Error::Coded(2000002, "unknown func tag");
const Error PlatformDisabled = Error::Coded(2000003, "this func tag have been disabled on the platform");
const Error NoAction = Error::Coded(2000004, "no action");
const Error NoShareContent = Error::Coded(2000005, "no content to share");
const Error NoWxAPPID = Error::Coded(2000006, "no suitable Wechat app id available");
const Error NoDomain = Error::Coded(2000007, "no domain available");
const Error ChannelDisabled = Error::Coded(2000008, "this func tag have been disabled on the channel");
const Error ShareTimeout = Error::Coded(3000001, "share time out");
const Error NoAD = Error::Coded(3000002, "noad");
const Error ShareReject = Error::Coded(3000003, "reject");
const Error ShareFailed = Error::Coded(3000004, "failed");
const Error NoResolveImg = Error::Coded(3000005, "can't get resolve image for the share content");
const Error CloseAD = Error::Coded(3000006, "closead");
const Error MerchantNotFound = Error::Coded(4000001, "the merchant not found");
const Error NoPermission = Error::Coded(5000001, "have no permission");
const Error FuncLimit = Error::Coded(5000002, "user func already limit ");
const Error AlreadyDeliver = Error::Coded(5000003, "this request isrepeat,already deliver");
const Error NoAward = Error::Coded(5000004, "no award");
const Error OpDataFail = Error::Coded(5000005, "opdata fail");

}  // namespace share::errs
