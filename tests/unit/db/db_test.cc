// The parts of the SQL unit that need no server.
#include "storage/db/db.h"

#include <gtest/gtest.h>

namespace share::db {
namespace {

TEST(DataSourceName, FollowsTheDriverLayout) {
  Opt opt;
  // An option is a callable that edits the Opt passed to it; this one puts parseTime=True into
  // params.
  ParseTime()(opt);
  EXPECT_EQ(DataSourceName("share", "pw", "127.0.0.1:3306", "share", opt.params),
            "share:pw@tcp(127.0.0.1:3306)/share?parseTime=True");
  // With no params the question mark is left out as well.
  EXPECT_EQ(DataSourceName("u", "p", "h:1", "d", {}), "u:p@tcp(h:1)/d");
  EXPECT_EQ(DataSourceName("u", "p", "h:1", "d", {{"a", "1"}, {"parseTime", "True"}}), "u:p@tcp(h:1)/d?a=1&parseTime=True");
}

TEST(Options, EditOneValueInOrder) {
  Opt opt;
  // Options run in list order and DB replaces the name list instead of adding to it, so {"a", "b"}
  // followed by {"c"} leaves only c.
  for (const auto& o : {DB({"a", "b"}), MaxIdle(3), MaxCons(9), ParseTime(), DB({"c"})}) o(opt);
  EXPECT_EQ(opt.db, std::vector<std::string>{"c"});
  EXPECT_EQ(opt.max_idle, 3);
  EXPECT_EQ(opt.max_cons, 9);
  EXPECT_EQ(opt.params.at("parseTime"), "True");
}

TEST(Init, NeedsADatabaseName) {
  // The expected text is about the missing name, not a failed connection, so nothing has to listen
  // at this address.
  auto err = Init("127.0.0.1:1", "u", "p", {DB({})});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "must specify at least one database name to connect to");
}

TEST(Row, ConvertsTextColumns) {
  // Cells hold optional text and are converted when read, so one column can be tried as several
  // types.
  Row row({std::string("-12"), std::string("18446744073709551615"), std::string("2.5"), std::nullopt,
           std::string("12abc"), std::string("2024-03-05 14:07:09"), std::string("2024-03-05 14:07:09.250"),
           std::string("")});
  EXPECT_EQ(row.Int(0).value(), -12);
  // A minus sign is refused, not wrapped round to a huge unsigned number.
  EXPECT_FALSE(row.Uint(0).has_value());
  EXPECT_EQ(row.Uint(1).value(), 18446744073709551615ull);
  EXPECT_FALSE(row.Int(1).has_value());  // out of range
  EXPECT_DOUBLE_EQ(row.Double(2).value(), 2.5);
  EXPECT_TRUE(row.IsNull(3));
  // Str turns NULL into empty text; only IsNull tells the caller that the column was NULL.
  EXPECT_EQ(row.Str(3), "");
  EXPECT_FALSE(row.Int(3).has_value());
  EXPECT_FALSE(row.Int(4).has_value());  // trailing text
  EXPECT_FALSE(row.Int(7).has_value());  // empty
  EXPECT_EQ(row.TimeAt(5).String(), "2024-03-05 14:07:09");
  EXPECT_EQ(row.TimeAt(6).String(), "2024-03-05 14:07:09");
  EXPECT_TRUE(row.TimeAt(3).IsZero());
  // Text that is no time gives the zero time, the same answer as NULL.
  EXPECT_TRUE(row.TimeAt(4).IsZero());
  EXPECT_TRUE(row.IsNull(99));  // past the end
  EXPECT_FALSE(row.Int(99).has_value());
}

TEST(Param, NullPointerTextBindsNull) {
  const char* none = nullptr;
  // The null pointer has to be caught before a string is built from it, as constructing
  // std::string from null is undefined.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Param(none).value));
  EXPECT_EQ(std::get<std::string>(Param("x").value), "x");
  EXPECT_EQ(std::get<int64_t>(Param(true).value), 1);
}

TEST(ErrorNumber, ReadsServerErrorsThroughWrapping) {
  auto server = errs::Error::New("Error 1062 (23000): Duplicate entry '5' for key 'PRIMARY'");
  EXPECT_EQ(ErrorNumber(server), 1062u);
  EXPECT_EQ(ErrorNumber(errs::Wrap(server, "save player")), 1062u);
  // Zero means that no server number was found, here for a deadline, a text without digits and an
  // empty error.
  EXPECT_EQ(ErrorNumber(ErrDeadline), 0u);
  EXPECT_EQ(ErrorNumber(errs::Error::New("Error x")), 0u);
  EXPECT_EQ(ErrorNumber(errs::Error{}), 0u);
}

}  // namespace
}  // namespace share::db
