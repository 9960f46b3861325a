#pragma once

// Handing things to the desktop: web addresses to the system browser, files to the file manager.

#include <filesystem>
#include <string>

namespace tolvet::app {

// Opens a web or mail address with the desktop's default handler; failures are ignored.
void open_in_browser(const std::string& uri);

// Shows the file selected in the file manager (the FileManager1 D-Bus service), else opens its
// folder; throws tolvet::Error with the system's text when neither can be started.
void reveal_file(const std::filesystem::path& file);

}  // namespace tolvet::app
