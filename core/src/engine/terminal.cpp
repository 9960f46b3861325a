/*
 * Keeps a bounded list of shell commands in memory and announces each change to it. Starting a
 * command stores a line and hands back its id, and finishing it uses that id to fill in the
 * result, so the two events show the same line before and after. The list is touched only under
 * its mutex, and events go out on copies after the mutex is released.
 */
#include "engine/terminal.hpp"

#include "base/clock.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "pricing/model.hpp"

#include <ctime>

namespace tolvet {

TermLine Terminal::push(TermLine line) {
  // The first fetch_add answers 0, so ids start at 1 and the default id 0 never belongs to a
  // stored line.
  line.id = next_.fetch_add(1) + 1;
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kLines) lines_.pop_front();
  return lines_.back();
}

std::vector<TermLine> Terminal::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::optional<TermLine> Terminal::finish(std::uint64_t id, std::string_view output, std::optional<std::int32_t> code,
                                         std::optional<std::string> note) {
  // Clipped before the lock is taken, so a long output does not hold up other users of the list.
  std::string clipped = model::clip(output, kOutput);
  std::lock_guard lock(mu_);
  for (auto& l : lines_) {
    if (l.id != id) continue;
    l.output = std::move(clipped);
    l.code = code;
    l.note = std::move(note);
    return l;
  }
  return std::nullopt;
}

namespace {

std::string local_hms() {
  std::time_t now = std::chrono::system_clock::to_time_t(clock::now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::uint64_t Tolvet::term_start(const AgentRow& agent, std::string_view by, std::string_view command,
                                 std::string_view folder) const {
  TermLine line;
  line.at = local_hms();
  line.agent_id = agent.id;
  line.slug = agent.slug;
  line.by = std::string(by);
  line.command = std::string(command);
  line.folder = std::string(folder);
  TermLine stored = s_->terminal.push(std::move(line));
  emit(ev::Terminal{stored});
  return stored.id;
}

void Tolvet::term_finish(std::uint64_t id, std::string_view output, std::optional<std::int32_t> code,
                         std::optional<std::string> note) const {
  // A line already pushed out by newer ones is not found, and then no event is sent.
  if (auto line = s_->terminal.finish(id, output, code, std::move(note))) emit(ev::Terminal{*line});
}

std::vector<TermLine> Tolvet::term_lines() const { return s_->terminal.lines(); }

}  // namespace tolvet
