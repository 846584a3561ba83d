/*
 * Pins the codes and texts of the error table, what wrapping does to an error, and how an absent
 * or unlisted error is coded. ErrCode goes by the identity of the value, so no error gives 0,
 * while a wrapped table entry and a new error with a table text both give 100000.
 */
#include "base/errs.h"

#include <gtest/gtest.h>

namespace share::errs {
namespace {

TEST(Errs, CodesAndTextsOfTheTable) {
  struct Case {
    const Error& err;
    int32_t code;
    const char* text;
  } cases[] = {
      {Success, 0, "ok"},
      {System, 100001, "system errs"},
      {UnknownFuncTag, 2000002, "unknown func tag"},
      {NoAD, 3000002, "noad"},
      {FuncLimit, 5000002, "user func already limit "},
      {AlreadyDeliver, 5000003, "this request isrepeat,already deliver"},
      {ErrUserNotMch, 402, "please find the administrator to bind the merchant for user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrCode(c.err), c.code) << c.text;
    EXPECT_EQ(Text(c.err), c.text);
  }
}

TEST(Errs, WrappingKeepsTheCauseButNotTheCode) {
  // The later context goes in front, so the text reads from the outermost wrap down to the cause.
  Error wrapped = Wrap(Wrap(NoAD, "inner"), "appType:minigame funcTag:m-x");
  EXPECT_EQ(Text(wrapped), "appType:minigame funcTag:m-x: inner: noad");
  EXPECT_EQ(ErrCode(wrapped), 100000);  // identity, no unwrapping
  EXPECT_EQ(Root(wrapped), NoAD);
  EXPECT_EQ(ErrCode(Root(wrapped)), 3000002);
  EXPECT_FALSE(Wrap(Error{}, "context"));  // wrapping no error stays no error
}

TEST(Errs, NoErrorAndForeignErrors) {
  EXPECT_EQ(ErrCode(Error{}), 0);
  EXPECT_EQ(Text(Error{}), "ok");
  Error foreign = Error::New("system errs");  // same text, different value
  EXPECT_NE(foreign, System);
  EXPECT_EQ(ErrCode(foreign), 100000);
}

}  // namespace
}  // namespace share::errs
