/*
 * Tests the accounts file at two levels: the functions for its text and its folder through tables
 * of cases, and the class itself on a real temporary folder. The fixture gives each test its own
 * folder, registry and captured log. Devices go in through add(), the file is written by
 * writeNow(), the writer thread or the destructor, and the outcome is checked as raw bytes,
 * through read() or in the error lines. Each AccountsFile lives inside its test body, so its last
 * write is over before the fixture removes the folder.
 */
#include "frame/accounts_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/captured_log.h"
#include "testing/eventually.h"

namespace authsync {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Far enough ahead that no added device passes its expiry while the tests run.
constexpr const char* kFuture = "2099-01-01 00:00:00";

TEST(AccountsText, EveryByteComesBack) {
  const std::vector<HeldAccount> pairs = {
      {"x", "aa:bb:cc:dd:ee:01"},          {"", "no-name"},
      {"room 12 \xe6\x88\xbf", "aa:01"},    // spaces, UTF-8
      {"tab\there\nline\rend", "%41\x7f"},  // what the format escapes
      {"bad \xff byte", "\x01\xfe"},        // not UTF-8
  };
  const std::string text = accountsText(pairs);
  EXPECT_TRUE(text.starts_with("authsync-accounts 1\n"));
  // The percent sign has to be escaped as well: the name's literal "%41" is written as "%2541".
  // Left as "%41" it would come back as "A", and the round trip below would fail.
  EXPECT_NE(text.find("tab%09here%0Aline%0Dend\t%2541%7F\n"), std::string::npos)
      << text;
  const auto back = parseAccounts(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, pairs);
  // The first line alone is a valid file with no pairs, unlike an empty text, which is an error.
  EXPECT_THAT(*parseAccounts("authsync-accounts 1\n"), IsEmpty());
}

TEST(AccountsText, WhatIsNotSuchAFile) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"", "its first line is not \"authsync-accounts 1\""},
      {"authsync-accounts 2\nx\tA\n",
       "its first line is not \"authsync-accounts 1\""},
      {"{\"x\":1}", "its first line is not \"authsync-accounts 1\""},
      {"authsync-accounts 1\nx\tA", "line 2 has no line end"},  // cut short
      {"authsync-accounts 1\nx A\n", "line 2 is not an account name and a MAC"},
      {"authsync-accounts 1\nx\t\n", "line 2 is not an account name and a MAC"},
      {"authsync-accounts 1\nx\tA\ny\tB%4\n",
       "line 3 is not an account name and a MAC"},
      {"authsync-accounts 1\nx\tA\ty\n",  // a tab must be escaped
       "line 2 is not an account name and a MAC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseAccounts(c.text).status(), Status::error(c.why)) << c.text;
  }
}

TEST(StateFolder, OwnSettingThenSystemds) {
  struct Case {
    const char* own;      // AUTHSYNC_STATE_DIRECTORY, null: unset
    const char* systemd;  // STATE_DIRECTORY
    const char* want;
  };
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {nullptr, "/var/lib/authsync", "/var/lib/authsync"},
      {nullptr, "/var/lib/a:/var/lib/b", "/var/lib/a"},
      {"/srv/state", "/var/lib/authsync", "/srv/state"},
      {"", "/var/lib/authsync", "/var/lib/authsync"},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    // An own setting that is empty falls through to systemd's, just as an unset one does. Names
    // other than these two read as unset, so the host's environment plays no part.
    const auto env = [&](const char* name) -> const char* {
      if (std::string_view(name) == "AUTHSYNC_STATE_DIRECTORY") return c.own;
      if (std::string_view(name) == "STATE_DIRECTORY") return c.systemd;
      return nullptr;
    };
    EXPECT_EQ(stateFolder(env), c.want);
  }
}

class AccountsFileTest : public ::testing::Test {
 protected:
  AccountsFileTest() : log_(clock_), db_(clock_, {.start_sweeper = false}) {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal. If it fails, folder_ stays empty.
    char folder[] = "/tmp/authsync-state-XXXXXX";
    if (mkdtemp(folder) != nullptr) folder_ = folder;
  }
  ~AccountsFileTest() override {
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the program from inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  void add(const std::string& mac, const std::string& name) {
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      return tx.putDevice({.Name = name,
                           .Mac = mac,
                           .Password = "secret-pw",
                           .ExpiredAt = kFuture});
    });
  }

  std::string fileText(const AccountsFile& file) const {
    // A file that does not exist yet reads as an empty string, which lets a test poll this until
    // the writer has made its first write.
    std::ifstream in(file.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> errorLines() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.messages()) {
      if (line.starts_with("[local][500]")) out.push_back(line);
    }
    return out;
  }

  // The clock is declared first because the log and the registry take it in their constructors,
  // and members are built in this order.
  RealClock clock_;
  testing::CapturedLog log_;
  DeviceRegistry db_;
  std::string folder_;
};

TEST_F(AccountsFileTest, WrittenWithThePairsOnlyAndReadBack) {
  // Added in the reverse of the order expected below, so the file's order cannot simply be that of
  // insertion.
  add("B", "y");
  add("A", "x");
  {
    AccountsFile file(folder_, db_, clock_, log_);
    EXPECT_THAT(file.read(), IsEmpty()) << "a first start";
    ASSERT_TRUE(file.writeNow());
    EXPECT_EQ(fileText(file), "authsync-accounts 1\nx\tA\ny\tB\n");
    struct stat status {};
    ASSERT_EQ(stat(file.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_THAT(file.read(),
                ElementsAre(HeldAccount{"x", "A"}, HeldAccount{"y", "B"}));
    EXPECT_FALSE(std::filesystem::exists(file.path() + ".new"));
  }
  EXPECT_THAT(errorLines(), IsEmpty());
}

TEST_F(AccountsFileTest, ChangesAreWrittenSoonAndAtTheEnd) {
  auto file = std::make_unique<AccountsFile>(folder_, db_, clock_, log_);
  file->start();
  add("A", "x");
  file->noteChanged();
  ASSERT_TRUE(testing::eventually(
      [&] { return fileText(*file) == "authsync-accounts 1\nx\tA\n"; }));
  // A change right after a write waits for the next second, or the end.
  add("B", "x");
  file->noteChanged();
  const std::string path = file->path();
  // Destroying the file forces out a pending change, so the result is the same whether the writer
  // or the destructor wrote it. The path was copied because the object is gone by the time the
  // file is read.
  file.reset();
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "authsync-accounts 1\nx\tA\nx\tB\n");
}

TEST_F(AccountsFileTest, AnUnusableFileIsNamedOnceAndLeftOut) {
  AccountsFile file(folder_, db_, clock_, log_);
  std::ofstream(file.path()) << "authsync-accounts 1\nx\tA\nbroken line\n";
  EXPECT_THAT(file.read(), IsEmpty());
  EXPECT_THAT(errorLines(),
              ElementsAre("[local][500]State Read Error: " + file.path() +
                          ": line 3 is not an account name and a MAC; "
                          "starting without it"));

  std::filesystem::remove(file.path());
  // A directory at the file's path fails both ways: it is not a regular file to read, and a file
  // cannot be renamed over it.
  std::filesystem::create_directory(file.path());
  EXPECT_THAT(file.read(), IsEmpty());
  EXPECT_EQ(errorLines().back(),
            "[local][500]State Read Error: " + file.path() +
                ": not a regular file; starting without "
                "it");
  // A write that cannot be made is said once while it lasts.
  add("A", "x");
  EXPECT_FALSE(file.writeNow());
  EXPECT_FALSE(file.writeNow());
  // Two read errors from above and one write error: the second failed write repeats the first
  // one's reason and adds no line.
  EXPECT_EQ(errorLines().size(), 3u);
  EXPECT_THAT(errorLines().back(),
              ::testing::StartsWith(
                  "[local][500]State Write Error: " + file.path() + ": "));
}

TEST_F(AccountsFileTest, HundredThousandDevices) {
  for (int i = 0; i < 100'000; ++i) {
    char mac[18];
    // The index is spread over the last three bytes, so each MAC is distinct: 99,999 is 0x01869f
    // and gives 02:00:00:01:86:9f. Dividing by 3 below puts three devices on each account but the
    // last, which gets one.
    std::snprintf(mac, sizeof mac, "02:00:00:%02x:%02x:%02x", (i >> 16) & 0xff,
                  (i >> 8) & 0xff, i & 0xff);
    add(mac, "account-" + std::to_string(i / 3));
  }
  AccountsFile file(folder_, db_, clock_, log_);
  // The times are printed for information and not checked, so a slow disk does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(file.writeNow());
  const auto wrote = std::chrono::steady_clock::now() - start;
  const auto size = std::filesystem::file_size(file.path());
  const auto read_start = std::chrono::steady_clock::now();
  EXPECT_EQ(file.read().size(), 100'000u);
  const auto read = std::chrono::steady_clock::now() - read_start;
  std::printf(
      "[  figure  ] accounts file of 100,000 devices: %.1f MB, written in "
      "%.0f ms (fsync included), read in %.0f ms\n",
      static_cast<double>(size) / 1e6,
      std::chrono::duration<double, std::milli>(wrote).count(),
      std::chrono::duration<double, std::milli>(read).count());
  EXPECT_EQ(fileText(file).find("secret-pw"), std::string::npos);
}

}  // namespace
}  // namespace authsync
