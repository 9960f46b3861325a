#include "base/clock.hpp"
#include "crypto/crypto.hpp"
#include "dispatch/settlement.hpp"
#include "dispatch/share.hpp"
#include "engine_home.hpp"
#include "fake_provider.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

class SettlementTest : public EngineHomeTest {
 protected:
  SettlementTest()
      : user_home_("HOME", (root() / "user").string()), config_("XDG_CONFIG_HOME", std::nullopt) {
    options.hooks.open_file = [this](const fs::path& f, bool reveal) { shown.push_back({f, reveal}); };
  }
  std::string share(const std::string& name, const std::string& ext, const std::string& bytes) {
    return R"({"op":"save_share","name":)" + Json(name).dump() + R"(,"ext":")" + ext + R"(","data":")" +
           crypto::base64_encode(bytes) + R"("})";
  }

  ScopedEnv user_home_, config_;
  std::vector<std::pair<fs::path, bool>> shown;
};

TEST_F(SettlementTest, FoundingSpotsFollowTheSpiral) {
  auto [x1, z1] = dispatch::founding_spot(1);
  EXPECT_NEAR(x1, 123.0, 1e-9);
  EXPECT_NEAR(z1, 0.0, 1e-9);
  auto [x2, z2] = dispatch::founding_spot(2);
  EXPECT_NEAR(x2, -86.71, 0.01);
  EXPECT_NEAR(z2, 79.44, 0.01);
  auto [x4, z4] = dispatch::founding_spot(4);
  EXPECT_NEAR(std::hypot(x4, z4), 184.8, 1e-9);
  for (int i = 0; i < 1000; ++i) {
    auto seed = dispatch::new_landscape_seed();
    ASSERT_GE(seed, 1);
    ASSERT_LE(seed, 999999);
  }
}

TEST_F(SettlementTest, FoundingMakesANewCurrentSettlementWithItsMayor) {
  Tolvet& t = engine();
  auto events = t.subscribe();
  Json r = call(t, R"({"op":"found_tolvet","name":"  Harrow  "})");
  std::int64_t id = r["tolvet_id"];
  EXPECT_EQ(r, (Json{{"tolvet_id", id}}));
  auto towns = t.db()->tolvets();
  ASSERT_EQ(towns.size(), 2u);
  EXPECT_EQ(towns[1].name, "Harrow");
  EXPECT_NEAR(towns[1].x, 123.0, 1e-9);
  EXPECT_GE(towns[1].seed, 1);
  EXPECT_EQ(t.current_tolvet(), id);
  AgentRow mayor = t.db()->mayor(id);
  EXPECT_EQ(mayor.model, t.settings().default_model);
  EXPECT_TRUE(t.agent_handle(mayor.id).has_value());
  int living = 0;
  for (const auto& a : t.db()->agents(false)) living += a.tolvet_id == id;
  EXPECT_EQ(living, 1);
  auto types = drain_types(events);
  EXPECT_NE(std::find(types.begin(), types.end(), "agents"), types.end());
}

TEST_F(SettlementTest, RenameAndSelect) {
  Tolvet& t = engine();
  std::int64_t first = t.current_tolvet();
  const std::string sid = std::to_string(first);
  EXPECT_EQ(refusal(t, R"({"op":"rename_tolvet","tolvet_id":)" + sid + R"(,"name":"   "})"), "a wendle needs a name");
  EXPECT_EQ(call(t, R"({"op":"rename_tolvet","tolvet_id":)" + sid + R"(,"name":" Brae "})"), Json::object());
  EXPECT_EQ(t.db()->tolvets()[0].name, "Brae");
  EXPECT_EQ(call(t, R"({"op":"rename_tolvet","tolvet_id":999,"name":"Nowhere"})"), Json::object());
  EXPECT_EQ(call(t, R"({"op":"select_tolvet","tolvet_id":77})"), Json::object());
  EXPECT_EQ(t.db()->kv_get("current_tolvet"), "77");
  call(t, R"({"op":"select_tolvet","tolvet_id":)" + sid + "}");
  EXPECT_EQ(t.current_tolvet(), first);
}

TEST_F(SettlementTest, SavesListByWholeNameDescending) {
  Tolvet& t = engine();
  std::string file = call(t, R"({"op":"save","name":"Autumn Harvest"})")["file"];
  EXPECT_TRUE(file.starts_with("autumn-harvest-"));
  EXPECT_TRUE(file.ends_with(".tolvet"));
  EXPECT_TRUE(fs::is_regular_file(t.paths().saves / file));
  write_file(t.paths().saves / "b-20200101-000000.tolvet", "x");
  write_file(t.paths().saves / "zz-20300101-000000.tolvet.bak", "x");
  write_file(t.paths().saves / "notes.txt", "x");
  write_file(t.paths().saves / ".tolvet", "x");
  EXPECT_EQ(call(t, R"({"op":"saves"})"), (Json{"b-20200101-000000.tolvet", file, ".tolvet"}));
  EXPECT_EQ(refusal(t, R"({"op":"load","file":"missing.tolvet"})"), "no such save");
  EXPECT_EQ(refusal(t, R"({"op":"load","file":"../tolvet.sqlite"})"), "no such save");
  EXPECT_EQ(call(t, R"({"op":"load","file":")" + file + R"("})"), Json::object());
}

TEST_F(SettlementTest, ShareWritesIntoDownloadsWithoutReplacing) {
  Tolvet& t = engine();
  fs::path downloads = root() / "user" / "Pictures-in";
  write_file(root() / "user" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Pictures-in\"\n");
  clock::Override fixed(clock::Time(std::chrono::seconds(1767225600)));
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  Json first = call(t, share("Harvest Day!", "png", png));
  Json second = call(t, share("Harvest Day!", "png", png));
  std::string f1 = first["file"], f2 = second["file"];
  EXPECT_TRUE(f1.starts_with("Wendle-harvest-day-")) << f1;
  EXPECT_TRUE(f1.ends_with(".png"));
  EXPECT_EQ(f2, f1.substr(0, f1.size() - 4) + "-2.png");
  EXPECT_EQ(first["path"], (downloads / f1).string());
  EXPECT_EQ(read_file(downloads / f1), png);
  EXPECT_EQ(read_file(downloads / f2), png);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_pair(downloads / f1, true));
  std::string untitled = call(t, share("!!", "webm", std::string("\x1a\x45\xdf\xa3", 4)))["file"];
  EXPECT_TRUE(untitled.starts_with("Wendle-2026-") || untitled.starts_with("Wendle-2025-")) << untitled;
  EXPECT_EQ(untitled.size(), std::string("Wendle-2026-01-01-000000.webm").size());
}

TEST_F(SettlementTest, ShareRefusals) {
  Tolvet& t = engine();
  const std::string kind = "only a PNG picture or an MP4 or WebM clip can be saved";
  struct Case {
    std::string request, text;
  };
  const Case cases[] = {
      {share("x", "PNG", "\x89PNG...."), kind},
      {share("x", "gif", "GIF89a"), kind},
      {share("x", "png", "\x89PN"), kind},
      {share("x", "mp4", std::string("\0\0\0\0ftyp", 8)), kind},
      {share("x", "webm", "\x89PNG"), kind},
      {R"({"op":"save_share","name":"x","ext":"png","data":"iVBORw"})", "that file didn't arrive whole"},
      {R"({"op":"save_share","name":"x","ext":"png","data":"iVBO*w=="})", "that file didn't arrive whole"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(t, c.request), c.text) << c.request;
  EXPECT_EQ(call(t, share("x", "mp4", std::string("\0\0\0\0ftypi", 9)))["file"].get<std::string>().substr(0, 9),
            "Wendle-x-");
  std::string big(83886081, 'x');
  big.replace(0, 4, "\x89PNG");
  EXPECT_EQ(error_text_of([&] { dispatch::write_share(root() / "big", "x", "png", big); }),
            "that clip is too big to save");
  EXPECT_FALSE(fs::exists(root() / "big") && !fs::is_empty(root() / "big"));
}

TEST_F(SettlementTest, ShareMakesTheDownloadsFolderWhenItIsMissing) {
  Tolvet& t = engine();
  const fs::path user = root() / "user";
  fs::create_directories(user);
  // Without a Downloads folder the file goes into a new one, never loose into the home folder.
  Json r = call(t, share("x", "png", "\x89PNG"));
  EXPECT_EQ(fs::path(r["path"].get<std::string>()).parent_path(), user / "Downloads");
  EXPECT_EQ(read_file(user / "Downloads" / r["file"].get<std::string>()), "\x89PNG");
  // A folder the user's settings name is made too; one switched off there means the usual one.
  struct Case {
    std::string entry;
    fs::path folder;
  };
  const Case cases[] = {{"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", user / "Fetched"},
                        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", user / "Downloads"}};
  for (const Case& c : cases) {
    write_file(user / ".config" / "user-dirs.dirs", c.entry);
    Json a = call(t, share("x", "png", "\x89PNG"));
    EXPECT_EQ(fs::path(a["path"].get<std::string>()).parent_path(), c.folder) << c.entry;
    EXPECT_TRUE(fs::is_regular_file(a["path"].get<std::string>())) << c.entry;
  }
}

}  // namespace
