/*
 * Builds documents in memory and returns their bytes as strings. The PDF and PNG makers draw
 * through Cairo, which hands its output piece by piece to one callback that appends to a string;
 * the ZIP maker has libzip write into a memory buffer and reads it back. A surface that cannot be
 * created or a libzip step that fails throws std::runtime_error.
 */
#include "doc_fixture.hpp"

#include "zip_fixture.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <zip.h>

#include <sstream>
#include <stdexcept>

namespace tolvet::testing {

namespace {

constexpr double kPageWidth = 595;  // A4 in points
constexpr double kPageHeight = 842;

// closure is the std::string being filled; it must outlive the surface, which may still write when
// it is finished.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Blank lines inside the text are kept, but a final line feed adds none: "a\n\nb\n" gives "a", ""
// and "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// top is the baseline of the first line, and nothing wraps: size 20 from 100 puts the lines at
// 100, 132 and 164.
void draw_lines(cairo_t* cr, const std::string& text, double size, double left, double top) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  double y = top;
  for (const std::string& line : lines_of(text)) {
    cairo_move_to(cr, left, y);
    cairo_show_text(cr, line.c_str());
    y += size * 1.6;
  }
}

void check(cairo_surface_t* s) {
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo failed");
}

}  // namespace

std::string text_pdf(const std::vector<std::string>& pages) {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, kPageWidth, kPageHeight);
  check(surface);
  cairo_t* cr = cairo_create(surface);
  for (const std::string& page : pages) {
    draw_lines(cr, page, 20, 60, 100);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing sends the rest of the PDF to append, so out is complete only after this.
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

std::string scan_pdf(const std::vector<std::string>& pages) {
  std::string out;
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, kPageWidth, kPageHeight);
  check(surface);
  cairo_t* cr = cairo_create(surface);
  for (const std::string& page : pages) {
    // The page's picture at twice the page's size, as a scanner would give it.
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2 * kPageWidth, 2 * kPageHeight);
    check(image);
    cairo_t* ic = cairo_create(image);
    cairo_set_source_rgb(ic, 1, 1, 1);
    cairo_paint(ic);
    draw_lines(ic, page, 56, 120, 240);
    cairo_destroy(ic);
    cairo_save(cr);
    // Brings the 1190 by 1684 pixel picture down to the 595 by 842 point page, so its 56 pixel
    // text comes out at 28 points. The save and restore around it keep the scale from compounding
    // to 0.25 on the second page.
    cairo_scale(cr, 0.5, 0.5);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(image);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

std::string png_picture(int width, int height, const std::string& text) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  check(image);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  draw_lines(cr, text, height / 4.0, 10, height / 2.0);
  cairo_destroy(cr);
  std::string out;
  if (cairo_surface_write_to_png_stream(image, append, &out) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("png failed");
  cairo_surface_destroy(image);
  return out;
}

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!buffer) throw std::runtime_error("zip buffer failed");
  // zip_close gives up the archive's reference to the buffer; this extra one keeps it readable
  // afterwards and is released by zip_source_free below.
  zip_source_keep(buffer);
  zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (!za) throw std::runtime_error("zip open failed");
  for (const auto& [name, content] : entries) {
    // libzip only borrows the content here and reads it in zip_close, so the entries must stay
    // unchanged until then.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip add failed");
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip close failed");
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) throw std::runtime_error("zip read failed");
  out.resize(st.size);
  zip_int64_t n = zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) throw std::runtime_error("zip read failed");
  return out;
}

std::string picture_size(const std::filesystem::path& file) {
  auto [code, out] = run_program({"/usr/bin/identify", "-format", "%wx%h", file.string()});
  if (code != 0) return "";
  return out;
}

}  // namespace tolvet::testing
