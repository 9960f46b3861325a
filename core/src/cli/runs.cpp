#include "cli/runs.hpp"

#include "base/error.hpp"

namespace tolvet::claude_code {

platform::Process start_program(const platform::ProcessSpec& spec) {
  try {
    return platform::Process::start(spec);
  } catch (const std::exception& e) {
    throw Error::wrap("running " + spec.argv.front(), e);
  }
}

std::optional<Probe> probe(const platform::ProcessSpec& spec, std::chrono::milliseconds limit, const Waiter& wait,
                           std::size_t most) {
  try {
    platform::Process child = platform::Process::start(spec);
    TimeLimit time({}, limit, wait);
    LineLimits small;
    small.max_out = small.max_line = small.max_err = most;
    Probe p;
    p.output = read_lines(child, nullptr, time.token(), small);
    p.status = child.wait();
    return p;
  } catch (const std::exception&) {
    return std::nullopt;  // not started, too slow (killed with its group) or too talkative
  }
}

Output read_within(std::optional<platform::Process>& child, const TimeLimit& limit, const std::string& too_long,
                   const std::function<Output(std::stop_token)>& read) {
  try {
    return read(limit.token());
  } catch (const std::exception&) {
    child.reset();  // the program and its group are gone before the failure goes on
    if (limit.passed()) throw Error(too_long);
    throw;
  }
}

}  // namespace tolvet::claude_code
