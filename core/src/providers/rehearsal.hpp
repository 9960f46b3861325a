#pragma once

#include "base/json.hpp"
#include "providers/chat_types.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The offline model "rehearsal": scripted answers, pretended token counts and timing, streamed in
// groups of words. It says plainly that it is not a real model.
namespace tolvet::providers::rehearsal {

// How the model passes time and draws its numbers. Tests put in a pause that records instead of
// sleeping, and fixed numbers.
struct Pace {
  // Waits the duration, or until the token asks to stop.
  std::function<void(std::chrono::milliseconds, std::stop_token)> pause;
  // A number from 0 to 99999.
  std::function<std::uint32_t()> rand;

  static Pace real();
};

// Answers the request from the script; never fails. Waits 900 to 1799 ms in all; with a stream
// sender the answer text goes out in groups of three words spread over that time.
ChatResponse chat(const ChatRequest& req);
ChatResponse chat(const ChatRequest& req, const Pace& pace);

// The sub-second part of the wall clock in whole microseconds, modulo 100000.
std::uint32_t rand_id();

// The answer's blocks for the request: the script of `req.agent`, decided from the messages alone.
std::vector<Block> plan(const ChatRequest& req);

// A text block.
Block text(std::string text);
// A tool call with the id "rh_{tag}_{rand_id}".
Block tool(std::string_view tag, std::string_view name, Json input);

// ---- Text helpers of the scripts ----
// Full Unicode lower- and upper-casing.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// The text without white space at either end.
std::string trim(std::string_view text);
// The sender's own words: budget lines ("(wendle:...") dropped, a leading "[...] " tag dropped, trimmed.
std::string body_of(std::string_view text);
// The body of the newest text that begins "[from the human]", else of the last text block of the
// newest user message that has one, else "".
std::string last_human_request(const std::vector<ChatMsg>& messages);
// What an announcement is for ("the news" when nothing is left).
std::string subject_of(std::string_view text);
// What a request is about ("this" when nothing is left).
std::string topic_of(std::string_view text);
// The first number from 20 to 2000 among the words ("300-word" counts as 300), else 200.
std::int64_t words_wanted(std::string_view text);
// The first character upper-cased (full Unicode), the rest unchanged.
std::string capitalise(std::string_view text);
// The facts the scripts pretend to have found about a subject.
std::vector<std::string> facts_for(std::string_view subject);

// The typewriter's post: a title and four paragraphs built from the facts after "Facts:" in the
// body (else `facts_for` the topic), shortened toward the wanted length.
std::string compose_post(std::string_view body, std::string_view topic);

}  // namespace tolvet::providers::rehearsal
