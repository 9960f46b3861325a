/*
 * Lays out the widget for chosen statuses and sizes and compares the resulting scene as data, with
 * nothing drawn. A test typically takes Status::sample(), changes a few fields, calls layout, and
 * reads back the texts as strings from describe and the fills sorted out by shape. The order of
 * the texts is part of what is checked, and several tests index into it, so a text added near the
 * top shifts the positions they count from. Coordinates are not in the strings, so the few that
 * matter are compared separately.
 */
#include "layout.hpp"

#include <gtest/gtest.h>

using namespace wendle;

namespace {

// Keeps the scene's own order. Each string holds text, font and colour but neither position nor
// line count, so tests that care about those read scene.texts() directly.
std::vector<std::string> described(const Scene& scene) {
  std::vector<std::string> out;
  for (const auto& t : scene.texts()) out.push_back(describe(t));
  return out;
}

// The filled part of the budget bar: the second capsule.
Fill bar_of(const Scene& scene) {
  std::vector<Fill> capsules;
  for (const auto& f : scene.fills())
    if (f.shape == Fill::Shape::capsule) capsules.push_back(f);
  // An ASSERT cannot be used in a function that returns a value, so a wrong count is recorded here
  // and an empty Fill is returned instead of indexing past the end.
  EXPECT_EQ(capsules.size(), 2u);
  return capsules.size() == 2 ? capsules[1] : Fill{};
}

TEST(WidgetLayout, ThePaletteIsTheLedger) {
  // The expected strings in the tests below spell out these same hex values, so a palette change
  // has to be made there too.
  EXPECT_EQ(ledger::paper.hex(), "#1B1A16");
  EXPECT_EQ(ledger::ink.hex(), "#E6DCC3");
  EXPECT_EQ(ledger::ink2.hex(), "#C4B99F");
  EXPECT_EQ(ledger::muted.hex(), "#8D846F");
  EXPECT_EQ(ledger::green.hex(), "#8FCF7E");
  EXPECT_EQ(ledger::amber.hex(), "#F2C66D");
  EXPECT_EQ(ledger::rule.hex(), "#3A352C");
  EXPECT_EQ(width_of(Size::small), 170);
  EXPECT_EQ(height_of(Size::small), 170);
  EXPECT_EQ(width_of(Size::medium), 364);
  EXPECT_EQ(height_of(Size::medium), 170);
  EXPECT_EQ(width_of(Size::large), 364);
  EXPECT_EQ(height_of(Size::large), 382);
}

TEST(WidgetLayout, EverySizeShowsTheSleepingVillageWithoutAStatus) {
  // Without a status the size changes nothing in the texts: the same three appear in the same
  // order, and no bar, dot or rule is drawn.
  for (Size size : {Size::small, Size::medium, Size::large}) {
    const Scene scene = layout(std::nullopt, size);
    EXPECT_EQ(described(scene), (std::vector<std::string>{"WENDLE | 11 semibold tracking 2.2 | #C4B99F",
                                                          "The village is asleep. | 14 regular | #E6DCC3",
                                                          "Open Wendle on this Mac. | 11 regular italic | #8D846F"}));
    EXPECT_TRUE(scene.fills().empty());
    // The two lines sit at the bottom.
    const auto texts = scene.texts();
    // Index 0 is the heading, so this is the upper of the two lines; it must lie below 85 in the
    // small and medium sizes and below 191 in the large one.
    EXPECT_GT(texts[1].y, height_of(size) / 2.0);
  }
}

TEST(WidgetLayout, SmallShowsTheHeaderAndActivity) {
  const Scene scene = layout(Status::sample(), Size::small);
  EXPECT_EQ(described(scene), (std::vector<std::string>{"ORVANE | 11 semibold tracking 2.2 | #C4B99F",
                                                        "$4.12 left | 22 regular | #E6DCC3",
                                                        "of $5.00 today | 10 regular | #8D846F",
                                                        "2 at work | 12 regular italic | #8FCF7E",
                                                        "1 thing needs you | 12 semibold | #F2C66D"}));
}

TEST(WidgetLayout, MediumListsTheFirstFiveAgentsWithoutDetail) {
  Status s = Status::sample();
  // The sample has four agents, so these make seven. Medium keeps the first five in list order,
  // which leaves extra-0 as the last row and drops the other two.
  for (int i = 0; i < 3; ++i) s.agents.push_back({"extra-" + std::to_string(i), "working", "busy", false});
  const Scene scene = layout(s, Size::medium);
  const auto texts = described(scene);
  // Five header texts plus five rows. This has to stop the test on failure, because the range
  // below starts at index 5.
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end()),
            (std::vector<std::string>{"MAYOR | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "NEWS-WATCHER | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "TYPEWRITER | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "NEWSMAKER | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "EXTRA-0 | 10.5 medium tracking 1.2 | #E6DCC3"}));
  // The rows start in the right-hand column; dots are green for agents at work.
  EXPECT_GT(scene.texts()[5].x, 364 / 2.0);
  // The colour follows the agent's state: extra-0 is working and gets green although it is not a
  // mayor. Five dots in all also shows that the dropped agents leave none behind.
  std::vector<std::string> dots;
  for (const auto& f : scene.fills())
    if (f.shape == Fill::Shape::circle) dots.push_back(f.colour.hex());
  EXPECT_EQ(dots, (std::vector<std::string>{"#8FCF7E", "#8FCF7E", "#3A352C", "#3A352C", "#8FCF7E"}));
}

TEST(WidgetLayout, LargeShowsDetailForAgentsAtWorkAndThePetition) {
  Status s = Status::sample();
  s.agents[2].activity = "resting";  // at rest: not shown
  // Ten agents now, of which large shows eight: the sample's four and more-0 to more-3.
  for (int i = 0; i < 6; ++i) s.agents.push_back({"more-" + std::to_string(i), "at_rest", "", std::nullopt});
  // The count feeds the "things need you" line, while the block at the bottom still shows just the
  // first petition.
  s.petitions = 3;
  const Scene scene = layout(s, Size::large);
  EXPECT_EQ(described(scene),
            (std::vector<std::string>{"ORVANE | 11 semibold tracking 2.2 | #C4B99F", "$4.12 left | 22 regular | #E6DCC3",
                                      "of $5.00 today | 10 regular | #8D846F", "2 at work | 12 regular italic | #8FCF7E",
                                      "3 things need you | 12 semibold | #F2C66D",
                                      "MAYOR | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "NEWS-WATCHER | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "web_search: bevy engine | 10 regular italic | #8D846F",
                                      "TYPEWRITER | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "NEWSMAKER | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "MORE-0 | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "MORE-1 | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "MORE-2 | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "MORE-3 | 10.5 medium tracking 1.2 | #E6DCC3",
                                      "TYPEWRITER ASKS | 10 semibold tracking 1.6 | #F2C66D",
                                      "cp drafts/post.md ~/Desktop/tolvet-post.md | 11.5 regular | #C4B99F"}));
  // The line count of the ask is not part of the described string, so it is checked here.
  EXPECT_EQ(scene.texts().back().lines, 3);
  int rules = 0;
  // A rule is a rectangle one unit high. One is there without a petition, as the next test shows,
  // and the second comes with the petition block.
  for (const auto& f : scene.fills()) rules += f.shape == Fill::Shape::rect && f.h == 1 ? 1 : 0;
  EXPECT_EQ(rules, 2);
}

TEST(WidgetLayout, ThePetitionBlockNeedsAnAsk) {
  struct Case {
    std::optional<Status::Petition> petition;
    std::optional<std::string> heading;  // none: no block and one rule
  };
  // What decides is whether an ask is present, not whether it has text: an empty ask still gets
  // its block, a missing one does not. A petition without an agent is headed THE WENDLE.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {Status::Petition{"scout", "question", std::nullopt}, std::nullopt},
      {Status::Petition{"scout", "question", ""}, "SCOUT ASKS | 10 semibold tracking 1.6 | #F2C66D"},
      {Status::Petition{std::nullopt, "question", "?"}, "THE WENDLE ASKS | 10 semibold tracking 1.6 | #F2C66D"},
  };
  for (const auto& c : cases) {
    Status s = Status::sample();
    s.first_petition = c.petition;
    const Scene scene = layout(s, Size::large);
    const auto texts = described(scene);
    int rules = 0;
    for (const auto& f : scene.fills()) rules += f.shape == Fill::Shape::rect ? 1 : 0;
    if (c.heading) {
      // With fewer than two texts the unsigned size() - 2 below would wrap round.
      ASSERT_GE(texts.size(), 2u);
      // The block ends the scene with its heading and then the ask, so the heading is second from
      // last.
      EXPECT_EQ(texts[texts.size() - 2], *c.heading);
      EXPECT_EQ(rules, 2);
    } else {
      // With no block, the last agent's name is the final text.
      EXPECT_EQ(texts.back(), "NEWSMAKER | 10.5 medium tracking 1.2 | #E6DCC3");
      EXPECT_EQ(rules, 1);
    }
  }
}

TEST(WidgetLayout, ActivityLines) {
  struct Case {
    std::int64_t working, petitions;
    std::vector<std::string> lines;
  };
  // Zero working reads as quiet, and any other number, even -1, is printed as it is. Zero
  // petitions adds no line, one takes the singular and three the plural.
  const std::vector<Case> cases = {
      {0, 0, {"all quiet | 12 regular italic | #8D846F"}},
      {0, 1, {"all quiet | 12 regular italic | #8D846F", "1 thing needs you | 12 semibold | #F2C66D"}},
      {5, 3, {"5 at work | 12 regular italic | #8FCF7E", "3 things need you | 12 semibold | #F2C66D"}},
      {-1, 0, {"-1 at work | 12 regular italic | #8FCF7E"}},
  };
  for (const auto& c : cases) {
    Status s = Status::sample();
    s.working = c.working;
    s.petitions = c.petitions;
    const auto texts = described(layout(s, Size::small));
    // The first three texts are the village, the amount left and the budget, so the activity lines
    // start at index 3.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 3, texts.end()), c.lines) << c.working << " " << c.petitions;
  }
}

TEST(WidgetLayout, TheBudgetBar) {
  struct Case {
    double left, budget;
    double fraction;
    const char* colour;
  };
  // The fraction is left / budget, cut to 1 at the top (9 of 5) but allowed below zero (-3 of 5
  // gives -0.6), and 0 for a zero budget. Exactly 0.2 is still amber, while 1.01 of 5, or 0.202,
  // is green.
  const std::vector<Case> cases = {
      {4.12, 5.0, 4.12 / 5.0, "#8FCF7E"}, {1.0, 5.0, 0.2, "#F2C66D"}, {1.01, 5.0, 1.01 / 5.0, "#8FCF7E"},
      {2.0, 0.0, 0.0, "#F2C66D"},         {-3.0, 5.0, -0.6, "#F2C66D"}, {9.0, 5.0, 1.0, "#8FCF7E"},
  };
  for (const auto& c : cases) {
    Status s = Status::sample();
    s.left = c.left;
    s.budget = c.budget;
    EXPECT_DOUBLE_EQ(budget_fraction(s), c.fraction);
    const Scene scene = layout(s, Size::small);
    const Fill bar = bar_of(scene);
    const double full = 170 - 2 * kPadding;
    EXPECT_EQ(bar.colour.hex(), c.colour) << c.left << " of " << c.budget;
    // The filled part keeps a width of at least 4, so the zero and negative fractions still show a
    // stub.
    EXPECT_DOUBLE_EQ(bar.w, std::max(c.fraction * full, 4.0));
    EXPECT_EQ(bar.h, 5);
  }
}

TEST(WidgetLayout, AmountsAlwaysShowTwoDecimals) {
  Status s = Status::sample();
  s.left = 0.5;
  s.budget = 12;
  // Index 1 is the amount left and index 2 the budget: 0.5 is padded to 0.50 and the whole number
  // 12 to 12.00.
  const auto texts = described(layout(s, Size::small));
  EXPECT_EQ(texts[1], "$0.50 left | 22 regular | #E6DCC3");
  EXPECT_EQ(texts[2], "of $12.00 today | 10 regular | #8D846F");
}

}  // namespace
