#include "cli/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace authsync {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// An environment file reads as systemd reads it (EnvironmentFile=).
TEST(EnvFile, ReadAsSystemdReadsIt) {
  struct Case {
    const char* name;
    const char* text;
    Values values;
    // Zero unless a case says otherwise, so the other cases also assert that no line was left out.
    size_t skipped = 0;
  };
  // Of the three lines left out, "export A" has a blank in its name, the next has no "=", and 1X
  // starts with a digit. Both assignments of a repeated name are kept, in order; choosing the
  // later is left to whoever applies them.
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"blanks around", "  A = 1  \n\tB=\t2\t\n", {{"A", "1"}, {"B", "2"}}},
      {"comments and blank lines",
       "# a comment\n; another\n\n   \nA=1\n",
       {{"A", "1"}}},
      {"empty value", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"double quotes keep blanks and take escapes",
       "A=\" x \\\" y \"\n",
       {{"A", " x \" y "}}},
      {"single quotes keep everything", "A='a \\\"b' \n", {{"A", "a \\\"b"}}},
      {"a # in a value is no comment", "A=x#y\n", {{"A", "x#y"}}},
      {"a line going on",
       "A=one \\\ntwo\nB=3\n",
       {{"A", "one two"}, {"B", "3"}}},
      {"CR LF lines", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"no line end at the end", "A=1", {{"A", "1"}}},
      {"= inside a value", "A=b=c\n", {{"A", "b=c"}}},
      {"lines systemd leaves out",
       "export A=1\nno equals\n1X=2\nB=3\n",
       {{"B", "3"}},
       3},
      {"the later of two", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvFile file = parseEnvFile(c.text);
    EXPECT_EQ(file.values, c.values);
    EXPECT_EQ(file.skipped.size(), c.skipped);
  }
}

// A missing file, a folder given for a file, and an endless stream are each
// refused with the cause, never read as an empty file.
TEST(EnvFile, AFileThatCannotBeRead) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/nonexistent/authsync.env",
       "cannot read /nonexistent/authsync.env: No such file or directory"},
      {"/etc", "cannot read /etc: Is a directory"},
      {"/dev/zero",
       "cannot read /dev/zero: longer than 1024 KiB: not an environment "
       "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(readEnvFile(c.path).status(), Status::error(c.error));
  }
}

}  // namespace
}  // namespace authsync
