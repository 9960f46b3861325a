// The Office text readers on large parts: a 20 MiB document body through the XML text scanner, and
// a 20 MiB worksheet (with a large shared-strings table) through the workbook reader. Both should
// grow linearly; the target is under one second for 20 MiB.

#include "chats/office.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Grows by whole paragraphs until `bytes` is reached, so the result runs over by less than one
// paragraph and the closing tags. Each paragraph also has `w:tabs` and `w:tab`, whose names begin
// with `w:t` without being it, and an entity within its text.
std::string document_body(std::size_t bytes) {
  std::string xml = "<w:document><w:body>";
  std::size_t i = 0;
  while (xml.size() < bytes) {
    xml += "<w:p><w:pPr><w:tabs/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">paragraph ";
    xml += std::to_string(i++);
    xml += " with &amp; entity</w:t></w:r><w:r><w:tab/><w:t>tail</w:t></w:r></w:p>";
  }
  return xml + "</w:body></w:document>";
}

// Numbered from 0, so that a cell's index n points at "string n".
std::string shared_strings(std::size_t count) {
  std::string xml = "<sst>";
  for (std::size_t i = 0; i < count; ++i) xml += "<si><t>string " + std::to_string(i) + "</t></si>";
  return xml + "</sst>";
}

// `strings` must not be zero, since each row's index is taken modulo it. That keeps the index
// below the count: with 50000 strings, row 50000 points at 0 and row 50001 at 1 again. Row 1 holds
// string 1, the number 3.25, an inline note and an empty cell.
std::string worksheet(std::size_t bytes, std::size_t strings) {
  std::string xml = "<worksheet><sheetData>";
  std::size_t row = 1;
  while (xml.size() < bytes) {
    const std::string r = std::to_string(row);
    xml += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"s\"><v>" + std::to_string(row % strings) + "</v></c><c r=\"B" +
           r + "\"><v>" + std::to_string(row * 3) + ".25</v></c><c r=\"C" + r +
           "\" t=\"inlineStr\"><is><t>note</t></is></c><c r=\"D" + r + "\"/></row>";
    ++row;
  }
  return xml + "</sheetData></worksheet>";
}

void BM_XmlText(benchmark::State& state) {
  // The argument is in MiB: 20 << 20 is 20,971,520 bytes. Built before the loop, so its making is
  // not timed.
  const std::string xml = document_body(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tolvet::attach::xml_text(xml, "w:t", "w:p"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(xml.size()));
}
BENCHMARK(BM_XmlText)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_Workbook(benchmark::State& state) {
  const std::string strings = shared_strings(50000);
  // The same 50000 as the table above, so that no cell points past its end.
  const std::vector<std::string> sheets{worksheet(static_cast<std::size_t>(state.range(0)) << 20, 50000)};
  for (auto _ : state) benchmark::DoNotOptimize(tolvet::attach::workbook_text(&strings, sheets));
  // Counts the sheet's bytes alone; the shared strings are handed over in each iteration but not
  // counted.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(sheets[0].size()));
}
BENCHMARK(BM_Workbook)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
