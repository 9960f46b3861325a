/*
 * Checks how petitions are filed, listed, settled and read back, using a database file under the
 * test's own root directory. The fixture seeds two settlements with one agent apiece; the tests
 * then file through petition_add, settle through petition_resolve, and compare what those return
 * with a second read or with raw SQL on the table. Some tests change rows by hand, to reach states
 * such as a vanished agent or a column of the wrong type.
 */
#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace tolvet {
namespace {

class PetitionsStore : public testing::HomeTest {
 protected:
  // root() belongs to the base class, which is built before db and destroyed after it, so the
  // directory is known by the time the file is opened.
  PetitionsStore() : db(Db::open(root() / "tolvet.sqlite")) {
    brook = db.create_tolvet("Brook", 0, 0);
    mill = db.create_tolvet("Mill", 0, 0);
    ada = db.create_agent(brook, "ada", "r", "p", "m", {}, false);
    bo = db.create_agent(mill, "bo", "r", "p", "m", {}, false);
  }
  // Tries to approve the petition and returns the refusal's text. The marker "(settled)" comes
  // back when nothing was thrown, so an unexpected success shows up as a plain mismatch; in that
  // case the row really has been changed.
  std::string refusal(std::int64_t id) {
    try {
      db.petition_resolve(id, "approved", std::nullopt);
    } catch (const Error& e) {
      return e.message();
    }
    return "(settled)";
  }
  Db db;
  std::int64_t brook = 0, mill = 0, ada = 0, bo = 0;
};

TEST_F(PetitionsStore, FilingStoresAnOpenPetitionWithItsDetail) {
  Json detail = {{"command", "rm -rf build"}, {"cwd", "/w"}, {"n", 3}};
  Petition p = db.petition_add(brook, ada, "shell", "may I clean the build?", detail);
  EXPECT_GT(p.id, 0);
  EXPECT_EQ(p.tolvet_id, brook);
  EXPECT_EQ(p.agent_id, ada);
  EXPECT_EQ(p.agent, "ada");
  EXPECT_EQ(p.kind, "shell");
  EXPECT_EQ(p.ask, "may I clean the build?");
  EXPECT_EQ(p.detail, detail);
  EXPECT_EQ(p.status, "open");
  EXPECT_FALSE(p.reply);
  EXPECT_FALSE(p.resolved_at);
  EXPECT_TRUE(db::parse_timestamp(p.created_at));
  EXPECT_EQ(*db.one<std::string>("SELECT detail FROM petitions WHERE id=?", p.id),
            R"({"command":"rm -rf build","cwd":"/w","n":3})");
  EXPECT_EQ(db.petition(p.id), p);
  // Written as the object itself.
  EXPECT_EQ(Json(p)["detail"], detail);
}

TEST_F(PetitionsStore, SystemPetitionsHaveNoAgent) {
  Petition p = db.petition_add(brook, std::nullopt, "budget", "the day's budget is spent", nullptr);
  EXPECT_FALSE(p.agent_id);
  EXPECT_FALSE(p.agent);
  EXPECT_TRUE(p.detail.is_null());
  EXPECT_TRUE(db.one<std::int64_t>("SELECT agent_id FROM petitions WHERE id=?", p.id) == std::nullopt);
  EXPECT_EQ(db.open_petitions_for(ada), 0);
  // A petition filed without an agent must not be counted under id 0, nor under an id that no
  // agent has.
  EXPECT_EQ(db.open_petitions_for(0), 0);
  EXPECT_EQ(db.open_petitions_for(9999), 0);
}

TEST_F(PetitionsStore, OpenListSpansSettlementsInFilingOrder) {
  auto a = db.petition_add(mill, bo, "fault", "one", Json::object());
  auto b = db.petition_add(brook, ada, "shell", "two", Json::array());
  auto c = db.petition_add(brook, std::nullopt, "budget", "three", Json::object());
  auto d = db.petition_add(mill, bo, "fault", "four", Json::object());
  // Settling the second of four leaves a, c and d. They belong to both settlements, so the list
  // has to filter on status alone and keep the filing order.
  db.petition_resolve(b.id, "denied", "no");
  auto open = db.petitions_open();
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].id, a.id);
  EXPECT_EQ(open[1].id, c.id);
  EXPECT_EQ(open[2].id, d.id);
  EXPECT_EQ(open[0].agent, "bo");
  EXPECT_EQ(db.open_petitions_for(bo), 2);
  EXPECT_EQ(db.open_petitions_for(ada), 0);
}

TEST_F(PetitionsStore, SettlesExactlyOnce) {
  auto p = db.petition_add(brook, ada, "shell", "ls?", Json{{"command", "ls"}});
  Petition settled = db.petition_resolve(p.id, "answered", std::string("go ahead"));
  EXPECT_EQ(settled.status, "answered");
  EXPECT_EQ(settled.reply, "go ahead");
  ASSERT_TRUE(settled.resolved_at);
  EXPECT_TRUE(db::parse_timestamp(*settled.resolved_at));
  EXPECT_EQ(settled.detail, p.detail);

  // A settled petition and an unknown id are refused with the same wording, so a caller cannot
  // tell the two apart by the message.
  EXPECT_EQ(refusal(p.id), "petition " + std::to_string(p.id) + " is not open");
  EXPECT_EQ(db.petition(p.id), settled);  // the first settlement stays
  EXPECT_EQ(refusal(424242), "petition 424242 is not open");
  EXPECT_EQ(refusal(-1), "petition -1 is not open");
}

TEST_F(PetitionsStore, RepliesStoreNullOrText) {
  auto a = db.petition_add(brook, ada, "shell", "a", nullptr);
  auto b = db.petition_add(brook, ada, "shell", "b", nullptr);
  db.petition_resolve(a.id, "approved", std::nullopt);
  // An empty reply is still a reply: it is stored as text, while nullopt is stored as NULL. The
  // count of one NULL row below depends on that difference.
  db.petition_resolve(b.id, "approved", std::string());
  EXPECT_TRUE(db.one<std::string>("SELECT reply FROM petitions WHERE id=?", a.id) == std::nullopt);
  EXPECT_EQ(db.petition(b.id).reply, "");
  EXPECT_EQ(*db.one<std::int64_t>("SELECT count(*) FROM petitions WHERE reply IS NULL"), 1);
}

TEST_F(PetitionsStore, AgentGoneReadsWithNullSlugAndUnknownIdFails) {
  auto p = db.petition_add(brook, ada, "shell", "a", nullptr);
  // With foreign key enforcement off, the delete goes through and leaves the petition pointing at
  // a missing agent. The id survives because it is in the petition's own row; the slug has nowhere
  // to come from and reads as absent.
  db.exec("PRAGMA foreign_keys=OFF");
  db.run("DELETE FROM agents WHERE id=?", ada);
  Petition back = db.petition(p.id);
  EXPECT_EQ(back.agent_id, ada);
  EXPECT_FALSE(back.agent);
  try {
    db.petition(p.id + 100);
    ADD_FAILURE() << "read a missing petition";
  } catch (const Error& e) {
    EXPECT_TRUE(db::is_no_rows(e));
  }
}

TEST_F(PetitionsStore, OneUnreadableRowFailsTheOpenList) {
  db.petition_add(brook, ada, "shell", "a", nullptr);
  // SQLite does not convert a blob to text on insert, so the reader meets the wrong type in ask.
  // The list then throws as a whole instead of returning just the good row filed before it.
  db.run("INSERT INTO petitions(tolvet_id,agent_id,kind,ask,detail,status,created_at) "
         "VALUES(?,NULL,'x',X'41','null','open','t')",  // a blob where text belongs
         brook);
  EXPECT_THROW(db.petitions_open(), Error);
}

}  // namespace
}  // namespace tolvet
