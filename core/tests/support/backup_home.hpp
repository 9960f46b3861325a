#pragma once

// A data home with a database holding one settlement, exported the way the engine exports it.

#include "backup/backup.hpp"
#include "backup/export.hpp"
#include "store/db.hpp"
#include "temp_home.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace tolvet::testing {

class BackupHomeTest : public HomeTest {
 protected:
  BackupHomeTest() : paths(Paths::at(home())) {
    db.emplace(Db::open(paths.database));
    std::int64_t id = db->create_tolvet("Orvane", 0, 0);
    db->create_agent(id, "mayor", "Mayor", "Keep the village.", "rehearsal", {}, true);
    db->create_agent(id, "ada", "Scribe", "Write.", "rehearsal", {}, false);
  }

  BackupInfo export_to(const std::filesystem::path& destination, bool workspaces = true,
                       backup::Replace replace = backup::Replace::yes) {
    backup::ExportSource source;
    source.home = paths.home;
    source.settings = paths.settings;
    source.copy_database = [this](const std::filesystem::path& copy) { db->save_to(copy); };
    source.villages = [this] {
      std::vector<std::string> names;
      for (const auto& t : db->tolvets()) names.push_back(t.name);
      return names;
    };
    source.agents = [this] { return static_cast<std::uint64_t>(db->agents(false).size()); };
    source.listed = after_listing;
    return backup::export_archive(source, destination, workspaces, replace);
  }

  Paths paths;
  std::optional<Db> db;
  // Runs between the export's listing of the files and their reading.
  std::function<void()> after_listing;
};

}  // namespace tolvet::testing
