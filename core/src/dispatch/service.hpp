#pragma once

// Background service and diagnostics requests.

#include "dispatch/arm.hpp"

#include <filesystem>

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::ServiceStatus&& r);
Json arm(Tolvet& t, rpc::ServiceInstall&& r);
Json arm(Tolvet& t, rpc::ServiceUninstall&& r);
Json arm(Tolvet& t, rpc::Diagnostics&& r);

// "service_install" for the running program `exe` and the web interface folder `ui_dir` (the arm
// passes this process's own file and the default folder).
Json install_service(const std::filesystem::path& exe, const std::filesystem::path& ui_dir);

}  // namespace tolvet::dispatch
