/*
 * Reports on, installs and removes the background service through the platform layer, and writes
 * diagnostics. The install arm finds this process's own executable and hands it to
 * `install_service`, which builds the unit and installs it. Install and uninstall both depend on
 * whether this process is itself the service, and their answers tell the caller so.
 */
#include "dispatch/service.hpp"

#include "base/ui_dir.hpp"
#include "desktop/user_service.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

namespace tolvet::dispatch {

namespace svc = platform::service;

namespace {

// The platform layer's failures pass to the request unchanged.
template <typename F>
auto passing(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // Other standard exceptions become an Error with only their text, while an Error above keeps
    // its causes.
    throw Error(e.what());
  }
}

}  // namespace

Json arm(Tolvet&, rpc::ServiceStatus&&) {
  return Json{{"supported", true}, {"installed", svc::installed()}, {"running", svc::running()},
              {"inside", svc::inside()}};
}

Json install_service(const std::filesystem::path& exe, const std::filesystem::path& ui_dir) {
  passing([&] {
    svc::DefaultPaths paths = svc::default_paths(exe, ui_dir);
    std::optional<std::filesystem::path> data_home;
    if (const char* home = std::getenv("TOLVET_HOME")) data_home = std::filesystem::path(home);
    // Inside the service, stopping the running unit would end this process before it answers.
    svc::install(svc::unit_for(paths.program, paths.ui_dir, data_home), svc::run_systemctl, !svc::inside());
  });
  return Json{{"handover", !svc::inside()}};
}

Json arm(Tolvet&, rpc::ServiceInstall&&) {
  std::error_code ec;
  // The error_code form doesn't throw, so a failed read can be reported with the system's message
  // as its cause.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot find the running program", {ec.message()});
  return install_service(exe, default_ui_dir());
}

Json arm(Tolvet&, rpc::ServiceUninstall&&) {
  // Asked once, so the uninstall and the answer go by the same value.
  const bool inside = svc::inside();
  passing([&] { svc::uninstall(inside); });
  return Json{{"stopping_this_process", inside}};
}

Json arm(Tolvet& t, rpc::Diagnostics&&) { return Json{{"path", t.write_diagnostics()}}; }

}  // namespace tolvet::dispatch
