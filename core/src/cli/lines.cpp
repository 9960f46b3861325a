/*
 * Collects both output streams of a child process in one poll loop and passes on complete lines of
 * standard output as they arrive. Raw bytes gather in `pending`, split_lines cuts them at line
 * feeds, and each line goes both to the result and to the callback. A wake pipe lets a stop
 * request interrupt the polls. Once both streams have closed, the loop at the end waits for the
 * process itself.
 */
#include "cli/lines.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tolvet::claude_code {

namespace {

// Hands over every whole line in `pending`, keeping the unfinished rest.
void split_lines(std::string& pending, std::string& out, const std::function<void(const std::string&)>& on_line) {
  // With "ab\ncd" pending, the line "ab\n" is handed over, `start` becomes 3 and the erase leaves
  // "cd" for the next read. The erase is done once at the end, so the rest isn't moved for each
  // line.
  std::size_t start = 0;
  for (;;) {
    auto nl = pending.find('\n', start);
    if (nl == std::string::npos) break;
    // UTF-8 is repaired on whole lines and not on single reads, so a character cut in two by a
    // read boundary isn't replaced.
    std::string line = utf8::lossy(std::string_view(pending).substr(start, nl + 1 - start));
    // The result keeps the line ending, while the callback gets the line without it.
    out += line;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (on_line) on_line(line);
    start = nl + 1;
  }
  pending.erase(0, start);
}

}  // namespace

Output read_lines(platform::Process& child, const std::function<void(const std::string&)>& on_line,
                  std::stop_token stop, const LineLimits& limits) {
  if (child.out() < 0) throw Error("no output to read");
  auto [wake_r, wake_w] = platform::make_pipe();
  // Declared after the wake pipe and so destroyed before it, which means the callback can't write
  // to a closed descriptor.
  std::stop_callback on_stop(stop, [w = wake_w.get()] {
    char c = 1;
    ssize_t n = ::write(w, &c, 1);
    (void)n;
  });

  Output result;
  std::string pending, err_bytes;
  std::size_t out_total = 0;
  bool out_open = true, err_open = child.err() >= 0;
  // Kills the program and waits for it before the error is thrown, so no failure that goes through
  // here leaves it running.
  auto fail = [&](Error e) -> Error {
    child.kill();
    child.wait();
    return e;
  };
  char buf[8192];
  while (out_open || err_open) {
    if (stop.stop_requested()) throw fail(Error("the turn was stopped"));
    pollfd p[3];
    nfds_t n = 0;
    // An index of -1 marks a stream that isn't polled this round. The positions shift as streams
    // close: with standard output gone, standard error sits at 0 and the wake pipe at 1.
    int io = -1, ie = -1;
    if (out_open) {
      io = static_cast<int>(n);
      p[n++] = {child.out(), POLLIN, 0};
    }
    if (err_open) {
      ie = static_cast<int>(n);
      p[n++] = {child.err(), POLLIN, 0};
    }
    p[n++] = {wake_r.get(), POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      throw fail(Error("could not read the program's output", {std::strerror(e)}));
    }
    // Any event counts, hang-up included, because the read is what reports the end or the error.
    // An interrupted or empty-handed read matches no branch below and is simply polled again.
    if (io >= 0 && p[io].revents) {
      ssize_t got = ::read(child.out(), buf, sizeof buf);
      if (got < 0 && errno != EINTR && errno != EAGAIN) {
        const int e = errno;
        throw fail(Error("could not read the program's output", {std::strerror(e)}));
      }
      if (got == 0) {
        out_open = false;
        child.close_out();
        if (!pending.empty()) {
          // A last line without its line feed.
          std::string line = utf8::lossy(pending);
          result.out += line;
          while (!line.empty() && line.back() == '\r') line.pop_back();
          pending.clear();
          if (on_line) on_line(line);
        }
      } else if (got > 0) {
        out_total += static_cast<std::size_t>(got);
        // Counts raw bytes over the whole run and is checked before they are stored. Output of
        // exactly `max_out` bytes still passes.
        if (out_total > limits.max_out)
          throw fail(Error("the program wrote more than " + text::exact_size(limits.max_out) +
                           " of output and was stopped"));
        pending.append(buf, static_cast<std::size_t>(got));
        split_lines(pending, result.out, on_line);
        // Measured after the split, so only the unfinished line counts here, not the lines already
        // handed over.
        if (pending.size() > limits.max_line)
          throw fail(Error("the program wrote a line longer than " + text::exact_size(limits.max_line) +
                           " and was stopped"));
      }
    }
    if (ie >= 0 && p[ie].revents) {
      ssize_t got = ::read(child.err(), buf, sizeof buf);
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // A read error ends the reading of standard error quietly.
        err_open = false;
        child.close_err();
      } else if (got > 0) {
        err_bytes.append(buf, static_cast<std::size_t>(got));
        // Standard error isn't split into lines, so its one bound is on the total.
        if (err_bytes.size() > limits.max_err)
          throw fail(Error("the program wrote more than " + text::exact_size(limits.max_err) +
                           " to its error output and was stopped"));
      }
    }
  }
  // Both streams ended: wait for the program itself, unless the turn is stopped meanwhile.
  while (!child.try_wait()) {
    // Closed streams don't mean the process has ended. The exit descriptor wakes this poll when it
    // does, and the wake pipe does so on a stop.
    pollfd p[2] = {{child.exit_fd(), POLLIN, 0}, {wake_r.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (stop.stop_requested()) throw fail(Error("the turn was stopped"));
  }
  // Converted once at the end, so characters split between two reads are whole again.
  result.err = utf8::lossy(err_bytes);
  return result;
}

}  // namespace tolvet::claude_code
