/*
 * Runs one Asio context on one thread, created by the first call for it, and counts the requests
 * running on other threads. Shutdown goes in a fixed order: refuse new use, stop and join the
 * context's thread, wait for the count to reach zero, then destroy the context.
 */
#include "engine/local_servers.hpp"

#include "base/error.hpp"
#include "net/io_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

namespace tolvet {

namespace asio = boost::asio;

// Has a mutex of its own, so a request can finish while `stop` holds the other one and waits.
struct LocalServers::Task::Count {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
};

LocalServers::Task::~Task() {
  // A moved-from guard holds no count, so each request is subtracted once.
  if (!count_) return;
  std::lock_guard lock(count_->mu);
  if (--count_->running == 0) count_->idle.notify_all();
}

struct LocalServers::Impl {
  std::mutex mu;
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  bool stopped = false;
  std::shared_ptr<Task::Count> tasks = std::make_shared<Task::Count>();
};

LocalServers::LocalServers() : impl_(std::make_unique<Impl>()) {}

LocalServers::~LocalServers() {
  // The last engine handle may go on a request's thread: nothing is waited for here but the
  // context's own thread.
  std::lock_guard lock(impl_->mu);
  if (!impl_->io) return;
  impl_->io->stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();
    else
      impl_->thread.join();
  }
}

asio::io_context& LocalServers::context() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) throw Error("the engine is shutting down");
  if (!impl_->io) {
    impl_->io.emplace(1);
    // Keeps the context's run from returning while no server has work pending.
    impl_->work.emplace(impl_->io->get_executor());
    impl_->thread = std::thread([io = &*impl_->io] { net::run_io(*io, "local"); });
  }
  return *impl_->io;
}

LocalServers::Task LocalServers::task() {
  std::lock_guard lock(impl_->tasks->mu);
  ++impl_->tasks->running;
  return Task(impl_->tasks);
}

void LocalServers::stop() {
  std::unique_lock lock(impl_->mu);
  if (impl_->stopped) return;
  // Set even when no context was ever made, so a later `context()` throws instead of starting a
  // thread.
  impl_->stopped = true;
  if (!impl_->io) return;
  impl_->work.reset();
  impl_->io->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    // Running requests may still use the context, so it must outlast them.
    std::unique_lock wait(impl_->tasks->mu);
    impl_->tasks->idle.wait(wait, [&] { return impl_->tasks->running == 0; });
  }
  // Dropping the context drops the servers' pending work and the engine handles it holds.
  impl_->io.reset();
}

}  // namespace tolvet
