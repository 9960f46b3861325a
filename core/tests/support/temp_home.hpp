#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolvet::testing {

// Sets an environment variable for the life of the object, restoring the earlier value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary data home: `TOLVET_HOME` points at `root()/home` (not created yet) for the test,
// and `TOLVET_VAULT` is "file" so no test touches a real keyring.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest();
  // Waits for the folders being prepared ahead of their runs, and for the runs' served folders an
  // ordinary account takes off a moment after them.
  ~HomeTest() override;
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  ScopedEnv env_home_;
  ScopedEnv env_vault_;
};

// Reads a whole file as bytes; empty when it is missing.
std::string read_file(const std::filesystem::path& p);
// Writes a whole file, creating parents.
void write_file(const std::filesystem::path& p, const std::string& bytes);
// The permission bits of a file (st_mode & 0777).
unsigned file_mode(const std::filesystem::path& p);

}  // namespace tolvet::testing
