#pragma once

// The widget's drawing of one entry: the sleeping village when there is no status, else the
// small, medium or large layout. A layout is a list of fills and text runs in drawing order, in
// pixels from the top-left corner; `draw` paints it with Cairo and Pango.

#include "status.hpp"

#include <cairo.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendle {

struct Colour {
  double r = 0, g = 0, b = 0;
  // "#RRGGBB", each component rounded to 8 bits.
  std::string hex() const;
  bool operator==(const Colour&) const = default;
};

// The palette.
namespace ledger {
inline constexpr Colour paper{0.106, 0.102, 0.086};
inline constexpr Colour ink{0.902, 0.863, 0.765};
inline constexpr Colour ink2{0.769, 0.725, 0.624};
inline constexpr Colour muted{0.553, 0.518, 0.435};
inline constexpr Colour green{0.561, 0.812, 0.494};
inline constexpr Colour amber{0.949, 0.776, 0.427};
inline constexpr Colour rule{0.227, 0.208, 0.173};
}  // namespace ledger

enum class Size { small, medium, large };
// "small", "medium", "large"; none for anything else.
std::optional<Size> size_named(std::string_view name);
// Pixels: small 170×170, medium 364×170, large 364×382.
int width_of(Size s);
int height_of(Size s);

// Every text is set in the serif face; weights are 400 (regular), 500 (medium) and 600 (semibold).
inline constexpr const char* kFamily = "DejaVu Serif";
inline constexpr int kRegular = 400, kMedium = 500, kSemibold = 600;
// Space between the widget's edge and its content.
inline constexpr double kPadding = 16;

struct Font {
  double size = 12;
  int weight = kRegular;
  bool italic = false;
  double tracking = 0;  // extra space between letters
};

struct TextRun {
  std::string text;
  Font font;
  Colour colour;
  double x = 0, y = 0, width = 0;
  int lines = 0;  // the most lines shown, the last one cut with "…"; 0: as many as it takes
};

struct Fill {
  enum class Shape { rect, capsule, circle };
  Shape shape = Shape::rect;
  double x = 0, y = 0, w = 0, h = 0;
  Colour colour;
};

using Op = std::variant<Fill, TextRun>;

struct Scene {
  int width = 0, height = 0;
  Colour background = ledger::paper;
  std::vector<Op> ops;

  std::vector<TextRun> texts() const;
  std::vector<Fill> fills() const;
};

// "WENDLE | 11 semibold tracking 2.2 | #C4B99F": a run's text, font and colour.
std::string describe(const TextRun& run);

// The budget bar's filled part: the fraction of the budget left (0 without a budget) and its colour.
double budget_fraction(const Status& s);
Colour bar_colour(double fraction);

// The entry laid out for the size.
Scene layout(const std::optional<Status>& status, Size size);

// Paints the scene onto a context the size of the widget.
void draw(cairo_t* cr, const Scene& scene);
// Paints the scene into a PNG file; false when it cannot be written.
bool render_png(const Scene& scene, const std::string& path);

}  // namespace wendle
