#include "common/status.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace authsync {
namespace {

TEST(Status, CodesMessagesAndExitStatuses) {
  struct Case {
    const char* name;
    Status status;
    Status::Code code;
    const char* message;
    int exit_status;
    const char* text;
  };
  const Case cases[] = {
      {"ok", Status(), Status::Code::kOk, "", 0, "ok"},
      {"error", Status::error("no answer"), Status::Code::kError, "no answer",
       0, "error: no answer"},
      {"error without a message", Status::error(""), Status::Code::kError, "",
       0, "error: "},
      {"fatal", Status::fatal(1, "[local][422]Web Password Wrong"),
       Status::Code::kFatal, "[local][422]Web Password Wrong", 1,
       "fatal (exit 1): [local][422]Web Password Wrong"},
      {"fatal with another status", Status::fatal(78, ""), Status::Code::kFatal,
       "", 78, "fatal (exit 78): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.ok(), c.code == Status::Code::kOk);
    EXPECT_EQ(c.status.isFatal(), c.code == Status::Code::kFatal);
    EXPECT_EQ(c.status.message(), c.message);
    EXPECT_EQ(c.status.exitStatus(), c.exit_status);
    EXPECT_EQ(c.status.toString(), c.text);
    // Copies and moves keep all of it.
    const Status copy = c.status;
    EXPECT_EQ(copy, c.status);
    Status assigned = Status::error("before");
    assigned = copy;
    EXPECT_EQ(assigned, c.status);
    const Status moved = std::move(assigned);
    EXPECT_EQ(moved, c.status);
  }
}

TEST(Status, EqualOnlyInCodeExitStatusAndMessage) {
  EXPECT_EQ(Status(), Status());
  EXPECT_EQ(Status::error("a"), Status::error("a"));
  EXPECT_NE(Status::error("a"), Status::error("b"));
  EXPECT_NE(Status::error("a"), Status::fatal(1, "a"));
  EXPECT_NE(Status::fatal(1, "a"), Status::fatal(2, "a"));
  EXPECT_NE(Status(), Status::error(""));
}

TEST(StatusOr, HoldsAValueOrTheStatusWithout) {
  StatusOr<std::string> key = std::string("k1");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, "k1");
  EXPECT_EQ(key->size(), 2u);
  EXPECT_EQ(key.status(), Status());
  EXPECT_EQ(StatusOr<std::string>("k1").value(), "k1");

  const StatusOr<std::string> refused = Status::fatal(1, "ends");
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status(), Status::fatal(1, "ends"));

  EXPECT_EQ(key, StatusOr<std::string>("k1"));
  EXPECT_NE(key, StatusOr<std::string>("k2"));
  EXPECT_NE(key, refused);
  EXPECT_EQ(refused, StatusOr<std::string>(Status::fatal(1, "ends")));

  // An ok Status holds no value: it reads as an error.
  const StatusOr<int> none = Status();
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.status().code(), Status::Code::kError);
}

}  // namespace
}  // namespace authsync
