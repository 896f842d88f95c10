/*
 * Runs the parser over two tables of argument lists, one of lines it accepts and one of lines it
 * refuses. Accepted lines are compared in each field they fill, refused ones by their exact
 * message. Nothing is executed and no environment file is opened, so the paths and addresses in
 * the tables need not exist.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace authsync {
namespace {

using Command = CommandLine::Command;

// The parser skips the first argument as the program's name, so one is put in front. An empty list
// thus becomes a count of 1, which reads as the service.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "authsync");
  return parseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, Commands) {
  // A field a case does not name is expected to be empty or false, so a value that strays into the
  // wrong field fails the test.
  struct Case {
    std::vector<const char*> args;
    Command command;
    std::string mac = {};
    std::string listen = {};
    bool connect = false;
    std::vector<std::string> env_files = {};
  };
  const Case cases[] = {
      {{}, Command::kService},
      {{"--env-file", "/etc/authsync/shop.env"},
       Command::kService,
       {},
       {},
       false,
       {"/etc/authsync/shop.env"}},
      {{"--version"}, Command::kVersion},
      {{"--help"}, Command::kHelp},
      {{"-h"}, Command::kHelp},
      {{"--check"}, Command::kCheck},
      {{"--check", "--connect"}, Command::kCheck, {}, {}, true},
      {{"--env-file", "a", "--check", "--env-file", "b"},
       Command::kCheck,
       {},
       {},
       false,
       {"a", "b"}},
      {{"kick", "aa:bb"}, Command::kKick, "aa:bb"},
      {{"status"}, Command::kStatus},
      {{"status", "aa:bb"}, Command::kStatus, "aa:bb"},
      {{"status", "--listen", "127.0.0.1:9464", "aa:bb"},
       Command::kStatus,
       "aa:bb",
       "127.0.0.1:9464"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const char* arg : c.args) trace += std::string(arg) + " ";
    SCOPED_TRACE(trace);
    const CommandLine got = parse(c.args);
    // The parser's own message is added to a failure, since an accepted line that turns out wrong
    // explains itself there.
    EXPECT_EQ(got.command, c.command) << got.error;
    EXPECT_EQ(got.mac, c.mac);
    EXPECT_EQ(got.listen, c.listen);
    EXPECT_EQ(got.connect, c.connect);
    EXPECT_EQ(got.env_files, c.env_files);
  }
}

// The messages are compared word for word, so rewording one in the parser means changing it here.
// "kick a b" shows that a second word is not taken for another MAC.
TEST(CommandLine, WrongOnes) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--nonsense"}, "unknown argument \"--nonsense\""},
      {{"start"}, "unknown argument \"start\""},
      {{"kick"}, "kick needs a MAC"},
      {{"kick", "a", "b"}, "unknown argument \"b\""},
      {{"--env-file"}, "--env-file needs a file"},
      {{"--connect"}, "--connect goes with --check"},
      {{"--check", "--version"}, "one command at a time"},
      {{"status", "--listen"}, "--listen needs HOST:PORT"},
      {{"--listen", "x"}, "unknown argument \"--listen\""},
      {{"status", "a", "b"}, "unknown argument \"b\""},
  };
  for (const Case& c : cases) {
    const CommandLine got = parse(c.args);
    EXPECT_EQ(got.command, Command::kWrong) << c.error;
    EXPECT_EQ(got.error, c.error);
  }
}

}  // namespace
}  // namespace authsync
