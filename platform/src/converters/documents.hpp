#pragma once

// The document and picture converters of this machine: poppler for PDF text and page pictures,
// tesseract for text recognition, antiword / unrtf / odt2txt for older documents and ImageMagick for
// the small JPEG copy of a picture. Each runs as a child with an argument vector, a minimal
// environment, its own process group, bounded output and a deadline; any failure (not installed,
// non-zero exit, killed at the deadline) means no text or no copy, never an error.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tolvet::platform {

struct Converters {
  // Full paths, never the first program of that name on PATH.
  std::string pdftotext = "/usr/bin/pdftotext";
  std::string pdfinfo = "/usr/bin/pdfinfo";
  std::string pdftoppm = "/usr/bin/pdftoppm";
  std::string tesseract = "/usr/bin/tesseract";
  std::string antiword = "/usr/bin/antiword";
  std::string unrtf = "/usr/bin/unrtf";
  std::string odt2txt = "/usr/bin/odt2txt";
  std::string convert = "/usr/bin/convert";
  // Each program run; a converter still running then is killed with everything it started.
  std::chrono::milliseconds deadline{120000};
  // Bytes of standard output kept from one run; a longer text keeps its head.
  std::size_t max_output = 32u << 20;
  // The whole text recognition of one PDF (`pdf_ocr`): no page is begun after it, and a program
  // still running then is killed.
  std::chrono::milliseconds recognition_deadline{120000};
  // The clock that deadline is read from; the steady clock when empty (tests move their own).
  std::function<std::chrono::steady_clock::time_point()> now;
};

// How a text recognition ended: `cut` when its time ran out before the last page asked for, with
// the pages read whole by then and the pages it was to read.
struct RecognitionEnd {
  bool cut = false;
  int read = 0;
  int pages = 0;
};

// The text layer of a PDF, page by page: "--- Page N ---\n<text>" joined by "\n\n" (pdftotext ends
// every page with a form feed). `work` is a private folder for the child's own files.
std::optional<std::string> pdf_text(const Converters& c, const std::filesystem::path& pdf,
                                    const std::filesystem::path& work);

// Text recognition of the first `most_pages` pages: each page rendered at 72·s dpi with
// s = min(2, 2400 / its longer side in points), read by tesseract, and written as "--- Page N ---"
// followed by its lines; pages joined by "\n\n". Page pictures go into `work`. A page that cannot
// be rendered or read gives its marker only; a PDF whose pages cannot be counted gives nothing.
// Everything runs within `c.recognition_deadline`: pages not read whole by then are left out, and
// `end` (when given) tells how it ended.
std::optional<std::string> pdf_ocr(const Converters& c, const std::filesystem::path& pdf, const std::filesystem::path& work,
                                   int most_pages, RecognitionEnd* end = nullptr);

// The text of an older Word document (antiword), an RTF file (unrtf --text, its "###" header block
// dropped) or an OpenDocument text (odt2txt, UTF-8).
std::optional<std::string> doc_text(const Converters& c, const std::filesystem::path& file, const std::filesystem::path& work);
std::optional<std::string> rtf_text(const Converters& c, const std::filesystem::path& file, const std::filesystem::path& work);
std::optional<std::string> odt_text(const Converters& c, const std::filesystem::path& file, const std::filesystem::path& work);

// A JPEG copy at quality 80 with neither side above 1568 pixels, first frame only, turned upright:
// true when the program succeeded and the copy exists.
bool picture_copy(const Converters& c, const std::filesystem::path& in, const std::filesystem::path& out,
                  const std::filesystem::path& work);

// The lines of unrtf's text output without the header block it prints first ("###" lines, then a
// line of dashes). Text without that header is answered unchanged.
std::string drop_unrtf_header(const std::string& out);

// pdftotext's output split at form feeds into "--- Page N ---\n<text>" pages joined by "\n\n"; the
// empty piece after the last form feed is no page.
std::string pages_from_form_feeds(const std::string& out);

}  // namespace tolvet::platform
