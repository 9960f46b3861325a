/*
 * Turns a status into a Scene, a flat list of positioned fills and text runs, and paints such a
 * scene with Cairo and Pango. Builder's methods make a tree of Items; nothing is positioned until
 * layout calls place on the root, which measures the children, hands out the heights from top to
 * bottom and appends ops to the scene. Measuring and painting both go through text_layout, so a
 * run is shaped by the same settings in both. The order of the ops matters, since draw paints
 * later ones over earlier ones.
 */
#include "layout.hpp"

#include <glib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

namespace wendle {

namespace {

// ---- Text measuring and painting ----

using LayoutPtr = std::unique_ptr<PangoLayout, decltype(&g_object_unref)>;

// Builds the Pango layout for a run. Bounded, it wraps or cuts the text at run.width; unbounded,
// it ignores width and line limit, which natural_width needs to learn how wide the text would like
// to be.
LayoutPtr text_layout(cairo_t* cr, const TextRun& run, bool bounded) {
  LayoutPtr layout(pango_cairo_create_layout(cr), &g_object_unref);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, kFamily);
  // An absolute size is in device units rather than points, so size 11 means 11 pixels whatever
  // the font resolution.
  pango_font_description_set_absolute_size(desc, run.font.size * PANGO_SCALE);
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(run.font.weight));
  pango_font_description_set_style(desc, run.font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_layout_set_font_description(layout.get(), desc);
  pango_font_description_free(desc);
  if (run.font.tracking != 0) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(run.font.tracking * PANGO_SCALE)));
    pango_layout_set_attributes(layout.get(), attrs);
    // The layout holds its own reference to the list, and the list owns the attribute, so only
    // this reference is dropped here.
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout.get(), run.text.c_str(), -1);
  if (bounded) {
    // Pango reads a width of -1 as no limit at all, so a negative width is raised to 0 first.
    pango_layout_set_width(layout.get(), static_cast<int>(std::max(run.width, 0.0) * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    if (run.lines == 1) {
      // Keeps a line break inside the text from starting a second line.
      pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
      pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
    } else if (run.lines > 1) {
      pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
      // A negative height is a count of lines instead of a distance; it takes effect only together
      // with ellipsizing.
      pango_layout_set_height(layout.get(), -run.lines);
    }
  }
  return layout;
}

// The cairo context texts are measured on.
cairo_t* measuring() {
  // Created on first use and kept for the life of the process. Every measurement shares this one
  // context, so scenes must not be laid out on two threads at once.
  static cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  static cairo_t* cr = cairo_create(surface);
  return cr;
}

double text_height(const TextRun& run) {
  PangoRectangle logical;
  pango_layout_get_pixel_extents(text_layout(measuring(), run, true).get(), nullptr, &logical);
  return logical.height;
}

// The width a run takes on one line, with room for the letter spacing after its last letter
// (without it, Pango would cut the run short).
double natural_width(const TextRun& run) {
  PangoRectangle logical;
  pango_layout_get_extents(text_layout(measuring(), run, false).get(), nullptr, &logical);
  // For a logical width of 40.3 pixels and tracking 1.2 this gives ceil(41.5) + 1 = 43.
  return std::ceil(static_cast<double>(logical.width) / PANGO_SCALE + run.font.tracking) + 1;
}

void set_colour(cairo_t* cr, const Colour& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Traces a closed path of four quarter circles; cairo_arc itself adds the straight sides between
// them. The radius is half the shorter side, so a bar 4 wide and 5 high gets radius 2. The new
// sub-path keeps the first arc from being joined to an earlier current point.
void capsule(cairo_t* cr, double x, double y, double w, double h) {
  const double r = std::min(w, h) / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// ---- Stacks ----

// One child of a vertical stack: its height for a width, and where it goes. A spacer takes what
// is left of the stack's height, shared with the other spacers.
struct Item {
  // Must depend on the width alone and add nothing to the scene, since enclosing stacks may ask
  // for it more than once.
  std::function<double(double w)> height;
  std::function<void(double x, double y, double w, double h)> place;
  bool spacer = false;
};

Item spacer() { return Item{[](double) { return 0.0; }, [](double, double, double, double) {}, true}; }

// Lays the children from the top of the box, `spacing` apart.
void column(double x, double y, double w, double h, double spacing, const std::vector<Item>& items) {
  // First pass: add up the fixed heights and gaps, spacers counting as 0. For the small widget h
  // is 138; with a header of 60, a spacer and an activity block of 16, spaced 10 apart, fixed is
  // 96 and the spacer gets 42. The activity block then starts 122 below the top and ends exactly
  // at 138.
  double fixed = 0;
  int spacers = 0;
  std::vector<double> heights;
  for (const auto& item : items) {
    heights.push_back(item.spacer ? 0 : item.height(w));
    fixed += heights.back();
    spacers += item.spacer ? 1 : 0;
  }
  if (items.size() > 1) fixed += spacing * static_cast<double>(items.size() - 1);
  // When the children are taller than the box, spacers shrink to 0 and the last children run past
  // the bottom, where draw clips whatever leaves the scene.
  const double share = spacers ? std::max(0.0, h - fixed) / spacers : 0;
  double at = y;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const double hi = items[i].spacer ? share : heights[i];
    items[i].place(x, at, w, hi);
    at += hi + spacing;
  }
}

// Wraps several children as one Item, so that stacks can nest. Both closures share one copy of the
// children. Spacers add nothing to the reported height, so a spacer in a nested stack grows only
// if the stack is placed with more height than it asked for.
Item stack(double spacing, std::vector<Item> items) {
  auto shared = std::make_shared<std::vector<Item>>(std::move(items));
  Item out;
  out.height = [shared, spacing](double w) {
    double total = 0;
    for (const auto& item : *shared) total += item.spacer ? 0 : item.height(w);
    if (shared->size() > 1) total += spacing * static_cast<double>(shared->size() - 1);
    return total;
  };
  out.place = [shared, spacing](double x, double y, double w, double h) { column(x, y, w, h, spacing, *shared); };
  return out;
}

// ---- The views ----

std::string upper(const std::string& text) {
  gchar* up = g_utf8_strup(text.c_str(), -1);
  std::string out(up);
  g_free(up);
  return out;
}

// The format must hold exactly one conversion for a double; longer results are cut to 63
// characters.
std::string money(const char* format, double amount) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, amount);
  return buf;
}

// Makes the Items for each view. Their place closures capture this and append to the referenced
// scene, so the Builder and the Scene must both outlive every Item made here.
class Builder {
 public:
  explicit Builder(Scene& scene) : scene_(scene) {}

  Item text(std::string text, Font font, Colour colour, int lines = 0) {
    TextRun run{std::move(text), font, colour, 0, 0, 0, lines};
    // The run is captured without a position and copied on each call, because width and place are
    // known only once the enclosing column supplies them.
    return Item{[run](double w) {
                  TextRun r = run;
                  r.width = w;
                  return text_height(r);
                },
                [this, run](double x, double y, double w, double) {
                  TextRun r = run;
                  r.x = x;
                  r.y = y;
                  r.width = w;
                  scene_.ops.push_back(r);
                }};
  }

  Item fill(Fill::Shape shape, double height, Colour colour) {
    return Item{[height](double) { return height; },
                [this, shape, colour](double x, double y, double w, double h) {
                  scene_.ops.push_back(Fill{shape, x, y, w, h, colour});
                }};
  }

  Item rule() { return fill(Fill::Shape::rect, 1, ledger::rule); }

  Item budget_bar(const Status& s) {
    const double fraction = budget_fraction(s);
    return Item{[](double) { return 5.0; },
                [this, fraction](double x, double y, double w, double h) {
                  scene_.ops.push_back(Fill{Fill::Shape::capsule, x, y, w, h, ledger::rule});
                  // The track goes in first and the filled part over it. With 4.12 left of 5.00
                  // and a width of 138, the filled part is 0.824 * 138, about 113.7 pixels. The
                  // minimum of 4 leaves a visible stub when the budget is used up or overspent.
                  const double filled = std::max(fraction * w, 4.0);
                  scene_.ops.push_back(Fill{Fill::Shape::capsule, x, y, filled, h, bar_colour(fraction)});
                }};
  }

  Item header(const Status& s) {
    return stack(3, {text(upper(s.village), {11, kSemibold, false, 2.2}, ledger::ink2, 1),
                     text(money("$%.2f left", s.left), {22, kRegular}, ledger::ink),
                     budget_bar(s),
                     text(money("of $%.2f today", s.budget), {10, kRegular}, ledger::muted)});
  }

  Item activity(const Status& s) {
    std::vector<Item> items;
    if (s.working != 0)
      items.push_back(text(std::to_string(s.working) + " at work", {12, kRegular, true}, ledger::green));
    else
      items.push_back(text("all quiet", {12, kRegular, true}, ledger::muted));
    if (s.petitions >= 1) {
      const std::string needs =
          s.petitions == 1 ? "1 thing needs you" : std::to_string(s.petitions) + " things need you";
      items.push_back(text(needs, {12, kSemibold}, ledger::amber));
    }
    return stack(4, std::move(items));
  }

  // One line per agent: a dot, the slug, then the activity if detail is asked for, the agent is
  // busy and the activity isn't empty. In the sample's large view "mayor" is busy but has an empty
  // activity, so only "news-watcher" shows one.
  Item agent_row(const Status::Agent& a, bool detail) {
    const bool busy = a.state == "thinking" || a.state == "working";
    TextRun slug{upper(a.slug), {10.5, kMedium, false, 1.2}, ledger::ink, 0, 0, 0, 1};
    std::optional<TextRun> doing;
    if (detail && busy && a.activity && !a.activity->empty())
      doing = TextRun{*a.activity, {10, kRegular, true}, ledger::muted, 0, 0, 0, 1};
    const Colour dot = busy ? ledger::green : ledger::rule;
    // The width can be ignored, as both runs are held to a single line; the 6 is the dot's
    // diameter.
    auto height = [slug, doing](double) {
      double h = std::max(6.0, text_height(slug));
      if (doing) h = std::max(h, text_height(*doing));
      return h;
    };
    return Item{height, [this, slug, doing, dot](double x, double y, double w, double h) {
                  scene_.ops.push_back(Fill{Fill::Shape::circle, x, y + (h - 6) / 2, 6, 6, dot});
                  double at = x + 6 + 6;
                  TextRun s = slug;
                  // The slug takes what it needs up to the row's end, and the activity gets the
                  // rest. In a row from 16 to 348 the slug starts at 28; if it is 100 wide, the
                  // activity starts at 134 with at most 214 pixels. The floor of 0 covers a slug
                  // that used up the row.
                  s.width = std::min(natural_width(s), std::max(0.0, x + w - at));
                  s.x = at;
                  s.y = y + (h - text_height(s)) / 2;
                  scene_.ops.push_back(s);
                  at += s.width + 6;
                  if (doing) {
                    TextRun d = *doing;
                    d.width = std::min(natural_width(d), std::max(0.0, x + w - at));
                    d.x = at;
                    d.y = y + (h - text_height(d)) / 2;
                    scene_.ops.push_back(d);
                  }
                }};
  }

  Item agent_rows(const Status& s, std::size_t most, double spacing, bool detail, bool then_spacer) {
    std::vector<Item> rows;
    for (std::size_t i = 0; i < s.agents.size() && i < most; ++i) rows.push_back(agent_row(s.agents[i], detail));
    if (then_spacer) rows.push_back(spacer());
    return stack(spacing, std::move(rows));
  }

  Item small(const Status& s) { return stack(10, {header(s), spacer(), activity(s)}); }

  Item asleep() {
    return stack(6, {text("WENDLE", {11, kSemibold, false, 2.2}, ledger::ink2), spacer(),
                     text("The village is asleep.", {14, kRegular}, ledger::ink),
                     text("Open Wendle on this Mac.", {11, kRegular, true}, ledger::muted)});
  }

  Item large(const Status& s) {
    std::vector<Item> items = {header(s), activity(s), rule(), agent_rows(s, 8, 7, true, false)};
    // The request block appears only when the petition carries an ask; without an agent name the
    // fallback is used, upper-cased like a real one.
    if (s.first_petition && s.first_petition->ask) {
      const std::string who = upper(s.first_petition->agent.value_or("The wendle")) + " ASKS";
      items.push_back(rule());
      items.push_back(stack(3, {text(who, {10, kSemibold, false, 1.6}, ledger::amber),
                                text(*s.first_petition->ask, {11.5, kRegular}, ledger::ink2, 3)}));
    }
    items.push_back(spacer());
    return stack(12, std::move(items));
  }

 private:
  Scene& scene_;
};

}  // namespace

std::string Colour::hex() const {
  // Clamping keeps each component to two hex digits, so the result exactly fills the 8-byte buffer
  // with its terminator. For ledger::ink, 0.902 * 255 rounds to 230, giving "#E6DCC3" in all.
  auto byte = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", byte(r), byte(g), byte(b));
  return buf;
}

std::optional<Size> size_named(std::string_view name) {
  if (name == "small") return Size::small;
  if (name == "medium") return Size::medium;
  if (name == "large") return Size::large;
  return std::nullopt;
}

int width_of(Size s) { return s == Size::small ? 170 : 364; }
int height_of(Size s) { return s == Size::large ? 382 : 170; }

std::vector<TextRun> Scene::texts() const {
  std::vector<TextRun> out;
  for (const auto& op : ops)
    if (auto* t = std::get_if<TextRun>(&op)) out.push_back(*t);
  return out;
}

std::vector<Fill> Scene::fills() const {
  std::vector<Fill> out;
  for (const auto& op : ops)
    if (auto* f = std::get_if<Fill>(&op)) out.push_back(*f);
  return out;
}

std::string describe(const TextRun& run) {
  char size[32];
  std::snprintf(size, sizeof size, "%g", run.font.size);
  std::string out = run.text + " | " + size;
  out += run.font.weight == kSemibold ? " semibold" : run.font.weight == kMedium ? " medium" : " regular";
  if (run.font.italic) out += " italic";
  if (run.font.tracking != 0) {
    char tracking[32];
    std::snprintf(tracking, sizeof tracking, " tracking %g", run.font.tracking);
    out += tracking;
  }
  return out + " | " + run.colour.hex();
}

double budget_fraction(const Status& s) {
  // Written as a negation so that NaN is turned away along with zero and negative budgets.
  if (!(s.budget > 0)) return 0;
  // Capped at 1 but not at 0: an overspent budget gives a negative fraction, which bar_colour
  // paints amber and budget_bar widens to its minimum.
  const double f = std::min(s.left / s.budget, 1.0);
  return std::isfinite(f) ? f : 0;
}

// Exactly 0.2 is still amber: 1.00 left of 5.00 is a warning, 1.01 is not.
Colour bar_colour(double fraction) { return fraction > 0.2 ? ledger::green : ledger::amber; }

Scene layout(const std::optional<Status>& status, Size size) {
  Scene scene;
  scene.width = width_of(size);
  scene.height = height_of(size);
  Builder b(scene);
  const double x = kPadding, y = kPadding, w = scene.width - 2 * kPadding, h = scene.height - 2 * kPadding;
  if (!status) {
    b.asleep().place(x, y, w, h);
  } else if (size == Size::small) {
    b.small(*status).place(x, y, w, h);
  } else if (size == Size::medium) {
    // Two equal columns with a gap of 16: of the 332 pixels inside the padding each gets 158, so
    // the agents start at x = 190 and end at 348.
    const double half = (w - 16) / 2;
    b.small(*status).place(x, y, half, h);
    b.agent_rows(*status, 5, 6, false, true).place(x + half + 16, y, half, h);
  } else {
    b.large(*status).place(x, y, w, h);
  }
  return scene;
}

void draw(cairo_t* cr, const Scene& scene) {
  cairo_save(cr);
  set_colour(cr, scene.background);
  // Painted before the clip is set, so the background covers the whole surface even where it is
  // larger than the scene.
  cairo_paint(cr);
  cairo_rectangle(cr, 0, 0, scene.width, scene.height);
  cairo_clip(cr);
  for (const auto& op : scene.ops) {
    if (const auto* f = std::get_if<Fill>(&op)) {
      set_colour(cr, f->colour);
      if (f->shape == Fill::Shape::rect)
        cairo_rectangle(cr, f->x, f->y, f->w, f->h);
      else if (f->shape == Fill::Shape::capsule)
        capsule(cr, f->x, f->y, f->w, f->h);
      else
        cairo_arc(cr, f->x + f->w / 2, f->y + f->h / 2, std::min(f->w, f->h) / 2, 0, 2 * M_PI);
      cairo_fill(cr);
    } else if (const auto* t = std::get_if<TextRun>(&op)) {
      LayoutPtr layout = text_layout(cr, *t, true);
      set_colour(cr, t->colour);
      cairo_move_to(cr, t->x, t->y);
      pango_cairo_show_layout(cr, layout.get());
    }
  }
  cairo_restore(cr);
}

bool render_png(const Scene& scene, const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, scene.width, scene.height);
  cairo_t* cr = cairo_create(surface);
  draw(cr, scene);
  cairo_destroy(cr);
  // Cairo reports a failed surface creation through the surface's status, which the write returns
  // as well, so this one check also covers a surface that could not be made.
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace wendle
