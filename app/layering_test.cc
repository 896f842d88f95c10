// The shape of the house: each folder includes only the folders below it,
// so that each floor can be read and tested without the ones above.
//
//   app > cli > frame > status > management > reconcile > router >
//   registry > common
//
// Tests may also include the test peers (testing/).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace authsync {
namespace {

// The folders in order, lowest first: each may include those before it.
const std::vector<std::string> kFloors = {"common",    "registry",   "router",
                                          "reconcile", "management", "status",
                                          "frame",     "cli",        "app"};

bool isTest(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  return name.ends_with("_test.cc") || name.ends_with("_fixture.h") ||
         name == "registry_contents.h";
}

TEST(Layering, EachFolderIncludesOnlyTheFloorsBelowIt) {
  const std::filesystem::path root = AUTHSYNC_SOURCE_DIR;
  size_t files = 0;
  for (size_t floor = 0; floor < kFloors.size(); ++floor) {
    const std::set<std::string> below(kFloors.begin(),
                                      kFloors.begin() + floor + 1);
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(root / kFloors[floor])) {
      const auto& file = entry.path();
      if (file.extension() != ".cc" && file.extension() != ".h") continue;
      ++files;
      std::ifstream in(file);
      int number = 0;
      for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.starts_with("#include \"")) continue;
        const std::string path = line.substr(10, line.find('"', 10) - 10);
        const std::string folder = path.substr(0, path.find('/'));
        if (folder == path) continue;  // beside it, in the same folder
        const bool allowed =
            below.contains(folder) || (folder == "testing" && isTest(file));
        EXPECT_TRUE(allowed)
            << file.lexically_relative(root).string() << ":" << number
            << " includes " << path << ", above " << kFloors[floor];
      }
    }
  }
  EXPECT_GT(files, 0u) << "no sources under " << root;
}

}  // namespace
}  // namespace authsync
