// What the rehearsal model answers: one script per demonstration agent, decided from the
// conversation alone.
#include "pricing/model.hpp"
#include "providers/rehearsal.hpp"

#include <optional>

namespace tolvet::providers::rehearsal {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string joined(const std::vector<std::string>& parts, std::string_view sep, std::string_view each_prefix = "") {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += each_prefix;
    out += parts[i];
  }
  return out;
}

// The last tool result of the newest user message.
struct Result {
  std::string name;
  std::string content;
  std::optional<std::string> peer;
};

// What every script looks at.
struct Reading {
  std::string body;
  std::string topic;
  bool writing = false;
  bool desktop = false;
  bool announcement = false;
  bool answers = false;
  std::optional<Result> result;
};

Reading read(const std::vector<ChatMsg>& messages) {
  Reading r;
  std::string latest;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    bool found = false;
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend(); ++b) {
      if (const auto* t = b->as<Block::Text>()) {
        latest = t->text;
        found = true;
        break;
      }
    }
    if (found) break;
  }
  r.body = body_of(latest);
  r.topic = topic_of(r.body);
  const std::string low = lower(r.body);
  for (std::string_view w : {"write", "post", "draft", "article", "blog", "essay"}) r.writing = r.writing || contains(low, w);
  const std::string before_facts = lower(std::string_view(r.body).substr(0, r.body.find("Facts:")));
  r.desktop = contains(before_facts, "desktop") &&
              (contains(before_facts, "save") || contains(before_facts, "copy") || contains(before_facts, "put"));
  r.announcement = contains(low, "announcement");
  r.answers = contains(r.body, "answers your petition");
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend(); ++b) {
      if (const auto* t = b->as<Block::ToolResult>()) {
        r.result = Result{t->name, t->content, t->peer};
        break;
      }
    }
    break;
  }
  return r;
}

// The facts listed after "Facts:" in the body, else the pretended ones for the topic.
std::vector<std::string> facts_in(std::string_view body, std::string_view topic) {
  std::vector<std::string> facts;
  if (auto at = body.find("Facts:"); at != std::string_view::npos) {
    std::string_view rest = body.substr(at + 6);
    rest = rest.substr(0, rest.find("Facts:"));
    std::size_t start = 0;
    while (start <= rest.size()) {
      auto nl = rest.find('\n', start);
      std::string line = trim(rest.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      std::string_view l = line;
      while (l.starts_with("- ")) l.remove_prefix(2);
      if (!l.empty()) facts.emplace_back(l);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  return facts.empty() ? facts_for(topic) : facts;
}

std::size_t word_count(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (char c : text) {
    if (is_space(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++n;
    }
  }
  return n;
}

// The most characters of the human's message the Mayor's note quotes back.
constexpr std::size_t kQuotedChars = 200;

// The Desktop copy: the folder is made first, since a home need not have one.
constexpr const char* kDesktopCopy = "mkdir -p ~/Desktop && cp drafts/post.md ~/Desktop/tolvet-post.md";

// How the Desktop copy went, read from the shell's result: still waiting for the human ("Held: …"),
// turned down ("The human denied …", or answered without approving), or run, either after the
// human's approval ("The human approved … outside the sandbox." and its output on the next lines) or
// straight away; a run went well when its "exit" line says 0.
struct CopyOutcome {
  enum Kind { waiting, refused, done, failed } kind = failed;
  std::string detail;  // what a failed run printed
  bool draft = true;   // false when a failed run found no draft to copy
};

// Whether a failed run's output says the draft itself is missing: one line naming it as not found.
bool draft_missing(std::string_view output) {
  for (std::size_t start = 0; start < output.size();) {
    auto nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (contains(line, "drafts/post.md") && contains(line, "No such file or directory")) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

CopyOutcome copy_outcome(std::string_view content) {
  if (content.starts_with("Held: ")) return {CopyOutcome::waiting, {}};
  std::string_view output = content;
  if (content.starts_with("The human approved")) {
    auto nl = content.find('\n');
    output = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
  } else if (content.starts_with("The human ")) {
    return {CopyOutcome::refused, {}};
  }
  for (std::size_t start = 0; start < output.size();) {
    auto nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line == "exit 0") return {CopyOutcome::done, {}};
    if (line.starts_with("exit ") || line.starts_with("failed: "))
      return {CopyOutcome::failed, std::string(output.substr(start)), !draft_missing(output.substr(start))};
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {CopyOutcome::failed, std::string(output), !draft_missing(output)};
}

std::vector<Block> typewriter(const std::vector<ChatMsg>& messages, const Reading& r) {
  if (r.result) {
    if (r.result->name == "shell") {
      const CopyOutcome copy = copy_outcome(r.result->content);
      switch (copy.kind) {
        case CopyOutcome::waiting:
          return {text("The sandbox stopped me at your Desktop, so I've asked you for permission. Approve the "
                       "petition and I'll put the draft there.")};
        case CopyOutcome::refused:
          return {text("You didn't approve the copy to your Desktop, so the draft stays in my workspace as "
                       "drafts/post.md.")};
        case CopyOutcome::done:
          return {text("Done: the draft is on your Desktop as tolvet-post.md.")};
        case CopyOutcome::failed:
          break;
      }
      const std::string shown = model::clip(trim(copy.detail), 400);
      if (!copy.draft) return {text("The copy to your Desktop failed:\n\n" + shown)};
      return {text("The copy to your Desktop failed, so the draft stays in my workspace as drafts/post.md:\n\n" + shown)};
    }
    if (r.result->name == "petition")
      return {text("I've asked you whether it should sound playful or formal. I'll write it as soon as you answer.")};
    std::string post = compose_post(r.body, r.topic);
    if (r.result->name == "write_file") return {text(std::move(post))};
    // Keep the draft where the Desktop copy looks for it.
    return {tool("draft", "write_file", Json{{"path", "drafts/post.md"}, {"content", post}})};
  }
  if (r.announcement && !r.answers)
    return {tool("ask-tone", "petition",
                 Json{{"kind", "question"},
                      {"text", "Should the announcement for " + subject_of(r.body) + " sound playful or formal?"}})};
  if (r.answers) {
    std::string subject = "the news";
    bool found = false;
    for (const auto& m : messages) {
      for (const auto& b : m.blocks) {
        const auto* t = b.as<Block::Text>();
        if (t && contains(lower(t->text), "announcement") && !contains(t->text, "answers your petition")) {
          subject = subject_of(body_of(t->text));
          found = true;
          break;
        }
      }
      if (found) break;
    }
    std::string_view tone_part = r.body;
    if (auto at = tone_part.rfind("): "); at != std::string_view::npos) tone_part.remove_prefix(at + 3);
    if (contains(lower(tone_part), "formal"))
      return {text("Announcing " + subject + "\n\nWe're pleased to announce " + subject +
                   ", available from today. Thank you to everyone who helped bring it together. Details are on our "
                   "website, and we'd be glad to hear what you think.\n\nWith thanks.")};
    return {text(capitalise(subject) + " is here!\n\nLanterns on, kettles warm: " + subject +
                 " has arrived, and it was worth the wait. Come by this week, bring a friend, and tell us your "
                 "favourite. We'll keep a seat by the window for you.\n\nSee you soon.")};
  }
  if (r.desktop)
    return {text("I'll copy the draft to your Desktop."),
            tool("copy", "shell", Json{{"command", kDesktopCopy}})};
  if (!r.writing)
    return {text("(rehearsal) TYPEWRITER here. Ask me to write something, e.g. \"write a 150-word note about " +
                 r.topic + "\".")};
  return {tool("notes", "notes_write",
               Json{{"body", "Drafting a " + std::to_string(words_wanted(r.body)) + "-word post on " + r.topic + "."},
                    {"mode", "append"}})};
}

std::vector<Block> news_watcher(const Reading& r) {
  if (!r.result) return {tool("search", "library_search", Json{{"query", r.topic}})};
  const Result& res = *r.result;
  if (res.name == "bookkeeper") {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= res.content.size()) {
      auto nl = res.content.find('\n', start);
      std::string line = res.content.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.starts_with("- ")) lines.push_back(std::move(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return {text(lines.empty() ? res.content : joined(lines, "\n"))};
  }
  if (res.name == "library_file") return {text(joined(facts_for(r.topic), "\n", "- "))};
  if (res.name == "library_search") {
    if (res.content.empty() || !res.content.starts_with("#"))
      return {tool("file", "library_file",
                   Json{{"title", "Facts: " + r.topic},
                        {"body", joined(facts_for(r.topic), "\n", "- ")},
                        {"tags", lower(r.topic) + ", facts"}})};
    return {tool("read", "bookkeeper", Json{{"question", "Key facts about " + r.topic}})};
  }
  return {text(res.content)};
}

std::vector<Block> mayor(const std::vector<ChatMsg>& messages, const Reading& r) {
  if (!r.result) {
    if (r.announcement && !r.answers)
      return {text("I'll ask @typewriter to draft it."),
              tool("ask", "ask",
                   Json{{"to", "typewriter"}, {"question", "Please write a short announcement: " + r.body}})};
    if (r.writing)
      return {text("I'll have @news-watcher gather facts on " + r.topic + ", then @typewriter will write it."),
              tool("ask", "ask",
                   Json{{"to", "news-watcher"},
                        {"question", "Gather 5-7 key facts about " + r.topic +
                                         " for a short post. File them in the library and send me the list."}})};
    if (contains(r.body, "http") || contains(lower(r.body), "news"))
      return {tool("ask", "ask", Json{{"to", "news-watcher"}, {"question", "Please read and summarise: " + r.body}})};
    // Quoted by its head: the answer stays a note, however long the message.
    return {text("Noted: \"" + model::clip(r.body, kQuotedChars) +
                 "\". I can't answer that yet: no AI is connected, so I'm a scripted stand-in. Connect the Claude, "
                 "ChatGPT or Gemini plan you already have (SETTINGS \u2192 Accounts \u2192 Set up and sign in), or "
                 "add an API key there, and I'll answer for real. Until then, try \"Write a 200-word post about the "
                 "Bevy engine\" to watch the village work.")};
  }
  const Result& res = *r.result;
  if (res.name == "ask" && res.peer == "typewriter" && contains(res.content, "asked you"))
    return {text("@typewriter has one question for you first (it's in Petitions, and on your phone). Once you "
                 "answer, @typewriter writes the announcement in its own chat.")};
  if (res.name == "ask" && res.peer == "news-watcher") {
    const std::string request = last_human_request(messages);
    return {tool("ask", "ask",
                 Json{{"to", "typewriter"},
                      {"question", "Write a " + std::to_string(words_wanted(request)) + "-word post about " +
                                       topic_of(request) + ". Facts:\n" + res.content}})};
  }
  if (res.name == "ask" && res.peer == "typewriter")
    return {text("Here is your post, drafted by @typewriter from @news-watcher's notes (the facts are filed in the "
                 "library):\n\n" +
                 res.content)};
  return {text("Done. " + model::clip(res.content, 400))};
}

std::vector<Block> fallback(std::string_view slug, const Reading& r) {
  if (r.result) return {text(model::clip(r.result->content, 600))};
  return {text("(rehearsal) " + upper(slug) + " received: \"" + model::clip(r.body, 200) +
               "\". Give me a real model in the Inspector to do actual work.")};
}

}  // namespace

std::string compose_post(std::string_view body, std::string_view topic) {
  const std::vector<std::string> facts = facts_in(body, topic);
  auto fact = [&](std::size_t n) { return n <= facts.size() ? facts[n - 1] : std::string(); };
  const std::string t(topic);
  const std::string title = capitalise(topic) + ": small engine, big ideas";
  const std::vector<std::string> paragraphs = {
      "If you have been circling " + t + " and wondering whether it is worth an afternoon, here is the short "
          "answer: yes. " + fact(1) + " " + fact(2),
      "That design is the quiet heart of it. " + fact(3) + " " + fact(4) +
          " The result is code that reads like a list of small, honest rules rather than a tangle of inheritance.",
      "It also goes where you go. " + fact(5) + " " + fact(6),
      "None of this is finished. " + fact(7) +
          " But that is part of the charm: you can read every line, watch it grow release by release, and help "
          "shape what comes next. If you write Rust, spend an evening with " + t + " and see what you make of it.",
  };
  std::string text;
  for (const auto& p : paragraphs) {
    if (trim(p).empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += p;
  }
  const std::size_t limit = static_cast<std::size_t>(words_wanted(body)) + 25;
  while (word_count(text) > limit) {
    auto at = text.rfind(". ");
    if (at == std::string::npos) break;
    text.resize(at + 1);
  }
  return title + "\n\n" + text;
}

std::vector<Block> plan(const ChatRequest& req) {
  const Reading r = read(req.messages);
  if (req.agent == "typewriter") return typewriter(req.messages, r);
  if (req.agent == "news-watcher") return news_watcher(r);
  if (req.agent == "mayor") return mayor(req.messages, r);
  if (req.agent == "newsmaker" && !r.result) {
    auto facts = facts_in(r.body, r.topic);
    auto at = [&](std::size_t n) { return n <= facts.size() ? facts[n - 1] : facts[0]; };
    return {text("Three posts for the board:\n\n1. " + at(1) + "\n2. " + at(2) + "\n3. " + at(3))};
  }
  return fallback(req.agent, r);
}

}  // namespace tolvet::providers::rehearsal
