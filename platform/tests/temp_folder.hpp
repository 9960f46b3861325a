#pragma once

// A fresh folder in the temporary folder for the life of the object, removed with all it holds.

#include <stdlib.h>

#include <filesystem>
#include <string>

struct TempFolder {
  std::filesystem::path dir;
  // `stem` starts the folder's name ("tolvet-dirs" gives "tolvet-dirs-XXXXXX").
  explicit TempFolder(const std::string& stem) {
    std::string t = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    dir = ::mkdtemp(t.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
};
