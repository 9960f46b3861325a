#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tolvet {

// The one error type of the engine: a lower-case sentence for the user and the chain of its
// causes, outermost first. `text()` joins them with ": ", which is what the request channel shows.
class Error : public std::exception {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {}, int code = 0);

  // Adds context around a lower error, keeping its message and causes as the chain.
  static Error wrap(std::string message, const std::exception& cause);

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  // A machine-readable code carried along for callers that must tell errors apart (for the store:
  // SQLite's extended result code). Zero when there is none.
  int code() const noexcept { return code_; }

  std::string text() const;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  int code_ = 0;
  std::string text_;
};

// The text of any exception as the request channel shows it.
std::string error_text(const std::exception& e);

}  // namespace tolvet
