/*
 * Turns a received file's bytes into text, choosing the reader from its name, and makes copies of
 * pictures for models. Text, docx, xlsx and pptx are read straight from memory; the other readable
 * kinds are written to a ScratchFolder, handed to a platform converter, and removed when the
 * folder object goes out of scope. extract lets errors through, whereas ocr_pdf and
 * make_model_copy turn exceptions into none or false. Both PDF paths share page_text, so a result
 * of bare page markers counts as no text.
 */
#include "chats/extract.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "chats/files.hpp"
#include "chats/kinds.hpp"
#include "chats/office.hpp"
#include "base/utf8.hpp"
#include "store/work.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tolvet::attach {

namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> scratch_counter{0};

// Bound on the converted copy read back into memory: 16 times 2^20, or 16777216 bytes.
constexpr std::size_t kMostCopyBytes = 16u << 20;

std::string lower_extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  std::size_t slash = name.rfind('/');
  // A dot in a folder part is no extension: in "a.b/c" the dot at 1 lies before the slash at 3.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

// Steps shared by the PDF readers: the output as UTF-8 without trailing white space, kept only
// when it says more than its page markers.
std::optional<std::string> page_text(const std::optional<std::string>& out) {
  if (!out) return std::nullopt;
  std::string text = utf8::lossy(*out);
  text.resize(trim_end(text).size());
  if (!has_real_content(text)) return std::nullopt;
  return text;
}

std::optional<std::string> lossy(const std::optional<std::string>& out) {
  if (!out) return std::nullopt;
  return utf8::lossy(*out);
}

}  // namespace

ScratchFolder::ScratchFolder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  std::string pattern = (base / "wendle-attach-XXXXXX").native();
  if (!::mkdtemp(pattern.data())) {
    // Saved at once, since building the message could change errno.
    int err = errno;
    throw Error(std::generic_category().message(err), {}, err);
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path ScratchFolder::write(std::string_view name, std::string_view suffix, std::string_view bytes) const {
  fs::path file = path_ / scratch_name(name, suffix);
  write_new_file(file, bytes);
  return file;
}

std::string scratch_name(std::string_view name, std::string_view suffix) {
  // The process id and the counter keep names apart between processes and calls; fetch_add makes
  // that hold across threads too.
  const std::uint64_t n = scratch_counter.fetch_add(1);
  return "wendle-attach-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-" + work::fingerprint(name) +
         std::string(suffix);
}

std::string recognition_cut_note(int read, int pages, std::chrono::milliseconds time) {
  // The cast drops fractions: 1500 ms reads as 1 second.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  return "\n\n[\u2026 text recognition stopped after page " + std::to_string(read) + " of " + std::to_string(pages) +
         ": reading the scan took longer than " + std::to_string(seconds) + " seconds]";
}

bool has_real_content(std::string_view text) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    std::size_t first = line.find_first_not_of(" \t\r\f\v");
    // One such line is enough: a page marker followed by a line "Hi" is content, the marker alone
    // is not.
    if (first != std::string_view::npos && !line.starts_with("--- Page ")) return true;
    at = end + 1;
  }
  return false;
}

std::optional<std::string> extract(std::string_view name, std::string_view bytes, const platform::Converters& c) {
  const std::string_view kind = kind_of(name);
  if (kind == "text") return utf8::lossy(bytes);
  if (kind == "spreadsheet") return xlsx_text(bytes);
  if (kind == "presentation") return pptx_text(bytes);
  if (kind == "pdf") {
    // The folder must outlive the converter call, as its destructor deletes the input file.
    ScratchFolder folder;
    fs::path file = folder.write(name, ".pdf", bytes);
    return page_text(platform::pdf_text(c, file, folder.path()));
  }
  if (kind == "word") {
    const std::string ext = lower_extension(name);
    // docx needs no converter; a word file that is neither docx, rtf nor odt falls through to the
    // doc reader.
    if (ext == "docx") return docx_text(bytes);
    ScratchFolder folder;
    fs::path file = folder.write(name, "", bytes);
    if (ext == "rtf") return lossy(platform::rtf_text(c, file, folder.path()));
    if (ext == "odt") return lossy(platform::odt_text(c, file, folder.path()));
    return lossy(platform::doc_text(c, file, folder.path()));
  }
  return std::nullopt;
}

std::optional<std::string> ocr_pdf(std::string_view name, std::string_view bytes, const platform::Converters& c) {
  try {
    ScratchFolder folder;
    fs::path file = folder.write(name, ".pdf", bytes);
    platform::RecognitionEnd end;
    auto text = page_text(platform::pdf_ocr(c, file, folder.path(), kMostScanPages, &end));
    if (!end.cut) return text;
    // Cut short: the note says so, alone when no page had words by then, so a scan whose time ran
    // out is not taken for one without words.
    const std::string note = recognition_cut_note(end.read, end.pages, c.recognition_deadline);
    // The note starts with two line breaks, so alone it is cut from index 2.
    return text ? *text + note : note.substr(note.find_first_not_of('\n'));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool make_model_copy(const fs::path& stored, const platform::Converters& c) {
  try {
    ScratchFolder folder;
    const fs::path made = folder.path() / "copy.jpg";
    if (!platform::picture_copy(c, stored, made, folder.path())) return false;
    // The copy is read in full before the new file is written, so one over the bound throws and
    // leaves nothing beside the stored picture.
    write_new_file(model_copy(stored), read_file(made, kMostCopyBytes));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tolvet::attach
