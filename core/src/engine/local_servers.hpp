#pragma once

// The one Asio context of the engine's local servers (the coding-agent programs' MCP endpoint): a
// thread of its own, started on first use and stopped at shutdown. Requests that may take long run
// on threads of their own, counted here so that `stop` can wait for them.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace boost::asio {
class io_context;
}

namespace tolvet {

class LocalServers {
 public:
  LocalServers();
  ~LocalServers();
  LocalServers(const LocalServers&) = delete;
  LocalServers& operator=(const LocalServers&) = delete;

  // The context, its thread running; throws `Error` once the servers have been stopped.
  boost::asio::io_context& context();

  // Counts one request running on a thread of its own; the guard ends it. The guard may outlive
  // this object.
  class Task {
   public:
    Task(Task&&) noexcept = default;
    ~Task();

   private:
    friend class LocalServers;
    struct Count;
    explicit Task(std::shared_ptr<Count> c) : count_(std::move(c)) {}
    std::shared_ptr<Count> count_;
  };
  Task task();

  // Ends every server: their pending work is dropped (and with it the engine handles it holds),
  // after the running requests have finished.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvet
