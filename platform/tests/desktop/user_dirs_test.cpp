#include "desktop/opener.hpp"
#include "desktop/user_dirs.hpp"

#include "../env_guard.hpp"
#include "../temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace {

struct Home : TempFolder {
  Home() : TempFolder("tolvet-dirs") {}
  void dirs_file(const std::string& text) {
    fs::create_directories(dir / ".config");
    std::ofstream(dir / ".config" / "user-dirs.dirs") << text;
  }
};

}  // namespace

TEST(UserDirs, DownloadsFromUserDirsThenTheFolderThenNone) {
  Home h;
  Env home("HOME", h.dir.c_str()), cfg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(tolvet::platform::downloads_dir(), std::nullopt);
  fs::create_directories(h.dir / "Downloads");
  EXPECT_EQ(tolvet::platform::downloads_dir(), h.dir / "Downloads");
  struct Case {
    std::string file;
    fs::path want;
  } cases[] = {
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n", h.dir / "Incoming"},
      {"XDG_DOWNLOAD_DIR=\"/srv/drop\"\n", "/srv/drop"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", h.dir / "Downloads"},  // switched off: points at the home
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", h.dir / "Downloads"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", h.dir / "Downloads"},
      {"XDG_DOWNLOAD_DIR=relative\n", h.dir / "Downloads"},
  };
  for (const auto& c : cases) {
    h.dirs_file(c.file);
    EXPECT_EQ(tolvet::platform::downloads_dir(), c.want) << c.file;
  }
  Env other("XDG_CONFIG_HOME", (h.dir / "elsewhere").c_str());
  EXPECT_EQ(tolvet::platform::downloads_dir(), h.dir / "Downloads");
}

TEST(Opener, FileUrisEscapeEverythingButPlainPathBytes) {
  EXPECT_EQ(tolvet::platform::file_uri("/home/u/a-b_c.~d/x.pdf"), "file:///home/u/a-b_c.~d/x.pdf");
  EXPECT_EQ(tolvet::platform::file_uri("/tmp/it's [1], \"q\" \\ %.png"),
            "file:///tmp/it%27s%20%5B1%5D%2C%20%22q%22%20%5C%20%25.png");
  EXPECT_EQ(tolvet::platform::file_uri("/tmp/\xc3\xa9t\xc3\xa9"), "file:///tmp/%C3%A9t%C3%A9");
}
