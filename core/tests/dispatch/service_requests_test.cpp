#include "dispatch/hooks.hpp"
#include "dispatch/service.hpp"
#include "engine_home.hpp"
#include "fake_systemctl.hpp"
#include "rpc_calls.hpp"
#include "desktop/user_service.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// The service requests against a fake systemctl, with the unit and logs under temporary XDG
// folders. Installs run for a program in a temporary folder beside its service program `tolvet`.
class ServiceRequests : public EngineHomeTest {
 protected:
  ServiceRequests()
      : user_home_("HOME", (root() / "user").string()),
        config_("XDG_CONFIG_HOME", (root() / "config").string()),
        state_("XDG_STATE_HOME", (root() / "state").string()),
        path_("PATH", (root() / "fake").string() + ":/usr/bin:/bin"),
        service_("TOLVET_SERVICE", std::nullopt),
        ctl_(root() / "fake", platform::service::unit_path()) {
    write_file(root() / "bin" / "tolvet-app", "");
    write_file(root() / "bin" / "tolvet", "");
    write_file(root() / "ui" / "index.html", "<html></html>");
    dispatch::install_program_hooks(options.hooks);
  }
  // "service_install" as the request runs it, for a program in the test's folder.
  Json install() { return dispatch::install_service(root() / "bin" / "tolvet-app", root() / "ui"); }
  std::string unit_text() const { return read_file(platform::service::unit_path()); }

  ScopedEnv user_home_, config_, state_, path_, service_;
  FakeSystemctl ctl_;
};

TEST_F(ServiceRequests, StatusReportsTheUnitAndWhetherThisIsTheService) {
  ctl_.script("is-active", 3, "inactive\n");
  EXPECT_EQ(call(engine(), R"({"op":"service_status"})"),
            (Json{{"supported", true}, {"installed", false}, {"running", false}, {"inside", false}}));

  write_file(platform::service::unit_path(), "[Unit]\n");
  ctl_.script("is-active", 0, "active\n");
  ScopedEnv inside("TOLVET_SERVICE", "1");
  EXPECT_EQ(call(engine(), R"({"op":"service_status"})"),
            (Json{{"supported", true}, {"installed", true}, {"running", true}, {"inside", true}}));
}

TEST_F(ServiceRequests, InstallFromTheWindowHandsOverWithTheSameDataHome) {
  engine();
  EXPECT_EQ(install(), (Json{{"handover", true}}));
  const std::string unit = unit_text();
  EXPECT_NE(unit.find("ExecStart=\"" + (root() / "bin" / "tolvet").string() + "\" serve\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"TOLVET_HOME=" + home().string() + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Environment=\"TOLVET_UI_DIR=" + (root() / "ui").string() + "\"\n"), std::string::npos);
  EXPECT_EQ(ctl_.calls(), (std::vector<std::string>{"--user disable --now town.tolvet.service file=yes",
                                                    "--user daemon-reload file=yes",
                                                    "--user enable --now town.tolvet.service file=yes"}));
}

TEST_F(ServiceRequests, InstallInsideTheServiceDoesNotHandOverAndNoDataHomeUnlessSet) {
  engine();
  ScopedEnv inside("TOLVET_SERVICE", "");
  ScopedEnv no_home("TOLVET_HOME", std::nullopt);
  EXPECT_EQ(install(), (Json{{"handover", false}}));
  EXPECT_EQ(unit_text().find("TOLVET_HOME"), std::string::npos) << unit_text();
  // The running service is not stopped under the request that installs it.
  EXPECT_EQ(ctl_.calls(), (std::vector<std::string>{"--user daemon-reload file=yes",
                                                    "--user enable --now town.tolvet.service file=yes"}));
}

TEST_F(ServiceRequests, InstallFailuresPassUnchanged) {
  // The request itself runs for this test program, which has no service program beside it.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_FALSE(fs::exists(self.parent_path() / "tolvet"));
  EXPECT_EQ(refusal(engine(), R"({"op":"service_install"})"),
            "the background service binary is missing (" + (self.parent_path() / "tolvet").string() + ")");
  EXPECT_FALSE(fs::exists(platform::service::unit_path()));

  ctl_.script("enable", 1, "", "Failed to enable unit: Access denied\n");
  try {
    install();
    ADD_FAILURE() << "installed";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "launchctl couldn't start the service: Failed to enable unit: Access denied");
  }
}

TEST_F(ServiceRequests, UninstallFromTheWindowRemovesTheUnitAtOnce) {
  engine();
  install();
  ctl_.forget_calls();
  EXPECT_EQ(call(engine(), R"({"op":"service_uninstall"})"), (Json{{"stopping_this_process", false}}));
  EXPECT_FALSE(fs::exists(platform::service::unit_path()));
  EXPECT_EQ(ctl_.calls(), (std::vector<std::string>{"--user disable --now town.tolvet.service file=yes"}));
}

// The service answers first; its detached child removes the unit and stops it last.
TEST_F(ServiceRequests, UninstallInsideTheServiceAnswersBeforeTheStop) {
  engine();
  install();
  ctl_.forget_calls();
  ScopedEnv inside("TOLVET_SERVICE", "1");
  EXPECT_EQ(call(engine(), R"({"op":"service_uninstall"})"), (Json{{"stopping_this_process", true}}));
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ctl_.calls().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ctl_.calls(), (std::vector<std::string>{"--user disable town.tolvet.service file=yes",
                                                    "--user stop town.tolvet.service file=no"}));
}

TEST_F(ServiceRequests, DiagnosticsReportTheServiceAndItsLog) {
  write_file(platform::service::unit_path(), "[Unit]\n");
  write_file(platform::service::log_file(), "serving on 7777\n");
  ctl_.script("is-active", 0, "active\n");
  Json answer = call(engine(), R"({"op":"diagnostics"})");
  const std::string text = read_file(answer.at("path").get<std::string>());
  EXPECT_NE(text.find("service: installed true running true"), std::string::npos) << text;
  EXPECT_NE(text.find("--- service.log ---\nserving on 7777"), std::string::npos) << text;
}

}  // namespace
