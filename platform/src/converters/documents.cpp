#include "converters/documents.hpp"

#include "confine/sandbox.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// One converter run: its standard output when it started and exited with status 0.
std::optional<std::string> run(const Converters& c, std::vector<std::string> argv, const fs::path& work,
                               std::chrono::milliseconds deadline) {
  SandboxRun r;
  r.argv = std::move(argv);
  r.folder = work;
  // Nothing of the engine's own environment (it holds keys); the scratch folder as home and
  // temporary folder, one thread for tesseract on a shared machine.
  r.env = {{"PATH", "/usr/bin:/bin"},
           {"LANG", "C.UTF-8"},
           {"LC_ALL", "C.UTF-8"},
           {"HOME", work.native()},
           {"TMPDIR", work.native()},
           {"MAGICK_TEMPORARY_PATH", work.native()},
           {"OMP_THREAD_LIMIT", "1"}};
  r.confinement = Confinement::none;
  r.deadline = deadline;
  r.max_output = c.max_output;
  SandboxResult out;
  try {
    out = run_sandboxed(r);
  } catch (const SandboxError&) {
    return std::nullopt;
  }
  if (out.timed_out || out.stopped || out.code != 0) return std::nullopt;
  return std::move(out.out);
}

std::optional<std::string> run(const Converters& c, std::vector<std::string> argv, const fs::path& work) {
  return run(c, std::move(argv), work, c.deadline);
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The page count and each page's size in points from pdfinfo's report of pages 1..last. Metadata
// lines come first and may hold anything, so the last line of each kind counts.
struct PageSizes {
  int pages = 0;
  std::map<int, std::pair<double, double>> size;
};

PageSizes read_pdfinfo(const std::string& report) {
  PageSizes out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    if (l.starts_with("Pages:")) {
      out.pages = std::atoi(std::string(trim_left(l.substr(6))).c_str());
    } else if (l.starts_with("Page ")) {
      // "Page    1 size:  612 x 792 pts (letter)"
      std::istringstream f(line.substr(5));
      int n = 0;
      std::string word, x;
      double w = 0, h = 0;
      if (f >> n >> word >> w >> x >> h && word == "size:" && x == "x") out.size[n] = {w, h};
    }
  }
  return out;
}

// Drops the form feed tesseract ends a page with, trailing blanks and empty lines.
std::string clean_page(std::string_view text) {
  std::string out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_right(line);
    if (l.empty()) continue;
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace

std::string pages_from_form_feeds(const std::string& out) {
  std::vector<std::string_view> pages;
  std::string_view rest = out;
  for (;;) {
    std::size_t ff = rest.find('\f');
    if (ff == std::string_view::npos) {
      if (!rest.empty()) pages.push_back(rest);
      break;
    }
    pages.push_back(rest.substr(0, ff));
    rest.remove_prefix(ff + 1);
  }
  std::string text;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i) text += "\n\n";
    text += "--- Page " + std::to_string(i + 1) + " ---\n";
    text += pages[i];
  }
  return text;
}

std::optional<std::string> pdf_text(const Converters& c, const fs::path& pdf, const fs::path& work) {
  auto out = run(c, {c.pdftotext, "-enc", "UTF-8", pdf.native(), "-"}, work);
  if (!out) return std::nullopt;
  return pages_from_form_feeds(*out);
}

std::optional<std::string> pdf_ocr(const Converters& c, const fs::path& pdf, const fs::path& work, int most_pages,
                                   RecognitionEnd* end) {
  using Steady = std::chrono::steady_clock;
  auto now = [&c] { return c.now ? c.now() : Steady::now(); };
  const Steady::time_point until = now() + c.recognition_deadline;
  // What is left of the whole time for one program, never more than one program's own deadline.
  auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - now());
    if (rest <= std::chrono::milliseconds(0)) return std::nullopt;
    return std::min(rest, c.deadline);
  };
  auto run_within = [&](std::vector<std::string> argv) -> std::optional<std::string> {
    auto time = left();
    if (!time) return std::nullopt;
    return run(c, std::move(argv), work, *time);
  };

  if (most_pages <= 0) return std::nullopt;
  auto first = run_within({c.pdfinfo, pdf.native()});
  if (!first) return std::nullopt;
  const int count = std::min(read_pdfinfo(*first).pages, most_pages);
  if (count <= 0) return std::nullopt;
  auto report = run_within({c.pdfinfo, "-f", "1", "-l", std::to_string(count), pdf.native()});
  const PageSizes sizes = report ? read_pdfinfo(*report) : PageSizes{};

  std::string text;
  int read = 0;
  for (int page = 1; page <= count; ++page) {
    if (!left()) break;
    std::string piece = (page > 1 ? "\n\n--- Page " : "--- Page ") + std::to_string(page) + " ---";
    double longer = 1;
    if (auto it = sizes.size.find(page); it != sizes.size.end())
      longer = std::max({it->second.first, it->second.second, 1.0});
    else
      longer = 2400;  // unknown size: render at 72 dpi
    const double s = std::min(2.0, 2400.0 / longer);
    const long dpi = std::max(1L, std::lround(72.0 * s));
    const fs::path stem = work / ("page-" + std::to_string(page));
    const std::string p = std::to_string(page);
    auto rendered = run_within({c.pdftoppm, "-f", p, "-l", p, "-r", std::to_string(dpi), "-png", "-singlefile",
                                pdf.native(), stem.native()});
    fs::path png = stem;
    png += ".png";
    std::error_code ec;
    std::optional<std::string> words;
    if (rendered && fs::is_regular_file(png, ec))
      words = run_within({c.tesseract, png.native(), "stdout", "-l", "eng"});
    fs::remove(png, ec);
    // A page whose programs the deadline stopped is not read whole: it is left out. One read whole
    // just as the time ran out is kept.
    if (!words && !left()) break;
    if (words) {
      std::string lines = clean_page(*words);
      if (!lines.empty()) piece += "\n" + lines;
    }
    text += piece;
    read = page;
  }
  if (end) *end = RecognitionEnd{read < count, read, count};
  return text;
}

std::optional<std::string> doc_text(const Converters& c, const fs::path& file, const fs::path& work) {
  return run(c, {c.antiword, file.native()}, work);
}

std::string drop_unrtf_header(const std::string& out) {
  if (!out.starts_with("###")) return out;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    std::string_view line = std::string_view(out).substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string_view t = trim_right(line);
    const std::size_t next = end == std::string::npos ? out.size() : end + 1;
    if (t.starts_with("###") || t.empty()) {
      at = next;
      continue;
    }
    if (std::all_of(t.begin(), t.end(), [](char ch) { return ch == '-'; })) return out.substr(next);
    break;  // no line of dashes: not the header we know; keep everything
  }
  return at >= out.size() ? std::string() : out;
}

std::optional<std::string> rtf_text(const Converters& c, const fs::path& file, const fs::path& work) {
  auto out = run(c, {c.unrtf, "--text", file.native()}, work);
  if (!out) return std::nullopt;
  return drop_unrtf_header(*out);
}

std::optional<std::string> odt_text(const Converters& c, const fs::path& file, const fs::path& work) {
  return run(c, {c.odt2txt, "--encoding=UTF-8", file.native()}, work);
}

bool picture_copy(const Converters& c, const fs::path& in, const fs::path& out, const fs::path& work) {
  auto done = run(c,
                  {c.convert, in.native() + "[0]", "-auto-orient", "-resize", "1568x1568>", "-quality", "80",
                   "jpeg:" + out.native()},
                  work);
  std::error_code ec;
  return done && fs::is_regular_file(out, ec);
}

}  // namespace tolvet::platform
