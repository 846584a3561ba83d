// Which method shapes a server accepts, and the errors of NewServer and Register.
#include <gtest/gtest.h>

#include <mutex>

#include "norvane/log.h"
#include "norvane/server.h"
#include "proto/mch.pb.h"

namespace norvane {
namespace {

// Checks which member functions can be served and what is reported for the rest. Methods::Add
// inspects each signature, keeps the suitable ones as entries and logs a line for each one it
// refuses; Server::Register then takes the collected set and returns an Error if nothing usable is
// left. LogCapture has to exist before the first Add, since it gathers those lines by installing a
// log sink that points at itself, and its destructor removes the sink again.
struct LogCapture {
  LogCapture() {
    SetLogSink([this](LogLevel, std::string_view t) {
      std::lock_guard l(mu);
      // Copies the text into a string, because a string_view does not own what it points at.
      lines.emplace_back(t);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The accepted form is a context, a message by reference or pointer, a reply pointer and an Error
// result. The other methods each depart from it in one respect, so each triggers one particular
// message. Only the signatures matter; no test here calls the bodies.
struct Shapes {
  Error Good(const CallContext&, const pb::ArgMch&, pb::MchInfo*) { return {}; }
  Error GoodPtrArg(const CallContext&, const pb::ArgMch*, pb::MchInfo*) { return {}; }
  Error TwoParams(const CallContext&, const pb::ArgMch&) { return {}; }
  Error NoContext(int, const pb::ArgMch&, pb::MchInfo*) { return {}; }
  Error BadArg(const CallContext&, const std::string&, pb::MchInfo*) { return {}; }
  Error ValueReply(const CallContext&, const pb::ArgMch&, pb::MchInfo) { return {}; }
  Error BadReply(const CallContext&, const pb::ArgMch&, std::string*) { return {}; }
  void NoResult(const CallContext&, const pb::ArgMch&, pb::MchInfo*) {}
  int IntResult(const CallContext&, const pb::ArgMch&, pb::MchInfo*) { return 0; }
};

TEST(Register, AcceptsOnlySuitableShapes) {
  LogCapture log;
  Shapes s;
  Methods<Shapes> m(&s, "Shapes");
  // A refused method still compiles and does not break the chain: Add returns something to go on
  // with, and the refusal shows only in the log and in the missing entry.
  m.Add("Good", &Shapes::Good)
      .Add("GoodPtrArg", &Shapes::GoodPtrArg)
      .Add("TwoParams", &Shapes::TwoParams)
      .Add("NoContext", &Shapes::NoContext)
      .Add("BadArg", &Shapes::BadArg)
      .Add("ValueReply", &Shapes::ValueReply)
      .Add("BadReply", &Shapes::BadReply)
      .Add("NoResult", &Shapes::NoResult)
      .Add("IntResult", &Shapes::IntResult);
  ASSERT_EQ(m.Entries().size(), 2u);
  EXPECT_EQ(m.Entries()[0].name, "Good");
  EXPECT_EQ(m.Entries()[1].name, "GoodPtrArg");
  // The parameter count includes the object itself, hence 3 for TwoParams and four for object,
  // context, argument and reply. The long string type is the libstdc++ spelling, so these texts
  // depend on the standard library in use.
  std::vector<std::string> want = {
      "norvane.suitableMethods: method \"TwoParams\" has 3 input parameters; needs exactly four",
      "norvane.suitableMethods: method NoContext must use norvane::CallContext as the first parameter",
      "norvane.suitableMethods: argument type of method \"BadArg\" is not exported: "
      "\"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >\"",
      "norvane.suitableMethods: reply type of method \"ValueReply\" is not a pointer: \"pb::MchInfo\"",
      "norvane.suitableMethods: reply type of method \"BadReply\" is not exported: "
      "\"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >*\"",
      "norvane.suitableMethods: method \"NoResult\" has 0 output parameters; needs exactly one",
      "norvane.suitableMethods: return type of method \"IntResult\" is \"int\", must be error",
  };
  // Equality of the whole list also proves that the two good methods log nothing and that the
  // lines follow the order of the Add calls.
  EXPECT_EQ(log.lines, want);
}

TEST(Register, Errors) {
  LogCapture log;
  auto [srv, err] = Server::NewServer("shapes");
  ASSERT_FALSE(err);
  Shapes s;
  // Only a non-pointer reply: refused, with one log line for it.
  EXPECT_EQ(srv->Register(Methods<Shapes>(&s, "Shapes").Add("ValueReply", &Shapes::ValueReply)).Text(),
            "type Shapes has no exported methods of suitable type");
  // The one line is about the method; the failure of Register itself is returned, not logged.
  EXPECT_EQ(log.lines.size(), 1u);
  // Succeeds on the same server, so the refused attempt above left no service behind.
  EXPECT_FALSE(srv->Register(Methods<Shapes>(&s, "Shapes").Add("Good", &Shapes::Good)));
  // The text shows the name given to NewServer, "shapes", not the type name "Shapes".
  EXPECT_EQ(srv->Register(Methods<Shapes>(&s, "Shapes").Add("Good", &Shapes::Good)).Text(),
            "service already defined: shapes");

  // Names are looked up while the server is being created, so an unknown one fails here and not at
  // the first connection.
  EXPECT_EQ(Server::NewServer("x", {WithProtocol("nope")}).second.Text(), "protocol undefined");
  EXPECT_EQ(Server::NewServer("x", {WithCodec("nope")}).second.Text(), "codec undefined");
  EXPECT_EQ(Server::NewServer("x", {WithTransporter("nope")}).second.Text(), "transporter undefined");
}

}  // namespace
}  // namespace norvane
