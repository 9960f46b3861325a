#pragma once

#include <filesystem>

namespace tolvet {

// The web interface folder to serve when none is given: TOLVET_UI_DIR when set (even empty), else
// "../share/tolvet/ui" beside the program when it holds "index.html", else the source tree's
// "ui/dist".
std::filesystem::path default_ui_dir();

}  // namespace tolvet
