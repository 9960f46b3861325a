/*
 * Keeps a message, its causes and a code together, with the joined text prepared at construction.
 */
#include "base/error.hpp"

namespace tolvet {

namespace {
std::string join(const std::string& message, const std::vector<std::string>& causes) {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}
}  // namespace

Error::Error(std::string message, std::vector<std::string> causes, int code)
    : message_(std::move(message)), causes_(std::move(causes)), code_(code) {
  // Built from the members because the parameters have been moved from. Storing it lets `what`
  // return a pointer that lives as long as the object, without allocating.
  text_ = join(message_, causes_);
}

Error Error::wrap(std::string message, const std::exception& cause) {
  std::vector<std::string> chain;
  int code = 0;
  // The chain stays flat: wrapping "b: c" in "a" gives "a: b: c", with the lower error's code
  // kept. Other exceptions give one cause and code 0.
  if (const auto* e = dynamic_cast<const Error*>(&cause)) {
    chain.push_back(e->message());
    chain.insert(chain.end(), e->causes().begin(), e->causes().end());
    code = e->code();
  } else {
    chain.emplace_back(cause.what());
  }
  return Error(std::move(message), std::move(chain), code);
}

std::string Error::text() const { return text_; }

std::string error_text(const std::exception& e) { return e.what(); }

}  // namespace tolvet
