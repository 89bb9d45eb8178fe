// The daemon `monitor`: prepares the process (signals, system log, the tee
// of standard output into the system log), prints the banner, takes its one
// option, clears away stray PPP programs and runs the central service.
#include "monitor/branding.h"
#include "monitor/log-tee.h"
#include "monitor/release.h"
#include "monitor/service.h"
#include "monitor/utils.h"
#include "platform/root.h"
#include "platform/system-log.h"
#include "zlb/log/debug-log.h"
#include "zlb/os/error.h"
#include "zlb/os/time.h"
#include "zlb/tcpip/error.h"

#include <signal.h>
#include <syslog.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <string>

namespace {

constexpr const char* PREFIX = "zt::alvr";
constexpr const char* DEFAULT_WEB_ROOT = "/web";
// The PPP programs an earlier run may have left, and the pause after one
// had to be stopped.
constexpr const char* STRAY_PROGRAMS[] = {"/bin/pppd", "/bin/option-ppp-emul"};
constexpr unsigned long STRAY_PAUSE_US = 5000000;

void print_banner() {
  std::cout << zt::qnv::branding::read_flash_product_full_name() << std::endl;
  std::cout << "Copyright (c) Vortanel. All rights reserved." << std::endl;
  std::cout << "This firmware and its documentation are the property of Vortanel and are protected by "
               "copyright; use without licence is forbidden."
            << std::endl;
  std::cout << std::endl;
  std::cout << "Release " << zt::qnv::RELEASE_NUMBER << ", built " << zt::qnv::build_date() << std::endl;
  std::cout << std::endl;
}

void stop_stray_programs() {
  for (const char* program : STRAY_PROGRAMS) {
    // Programs of the unit run from their paths under the root.
    std::string command = zt::platform::unit_path(program);
    if (zt::qnv::check_process(command.c_str()) != 0) {
      zt::qnv::kill_process(command.c_str(), true, nullptr, false);
      zlb::os::delay(STRAY_PAUSE_US);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  // Ended children are reaped by the kernel and never become zombies.
  struct sigaction child {};
  child.sa_handler = SIG_DFL;
  child.sa_flags = SA_NOCLDWAIT;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);

  zt::platform::open_system_log("monitor", LOG_NDELAY, LOG_USER);
  zt::qnv::log::init();

  // From here on every line printed reaches the system log and the console;
  // the console stream reaches the console alone.
  std::streambuf* console_buffer = std::cout.rdbuf(&zt::qnv::_syslogger);
  zt::qnv::_syslogger.set_console(console_buffer);
  std::ostream console(console_buffer);

  signal(SIGPIPE, SIG_IGN);

  print_banner();
  zlb::os::uptime_init();

  const char* web_root = DEFAULT_WEB_ROOT;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-w", 2) == 0) {
      if (i + 1 >= argc) {
        std::cout << "error: the web option needs a path." << std::endl;
        return 1;
      }
      web_root = argv[++i];
    }
  }

  stop_stray_programs();

  std::unique_ptr<zt::qnv::service> central;
  try {
    central = std::make_unique<zt::qnv::service>(web_root);
    central->read_config();
    central->post();
    central->start(console);
  } catch (const zlb::os::error& e) {
    central.reset();
    std::cout << PREFIX << ": os error: where=\"" << e.where() << "\" what=\"" << e.what() << "\"" << std::endl;
    return 1;
  } catch (const zlb::tcpip::error& e) {
    central.reset();
    std::cout << PREFIX << ": tcpip error: where=\"" << e.where() << "\" what=\"" << e.what() << "\"" << std::endl;
    return 1;
  } catch (const char* text) {
    central.reset();
    std::cout << PREFIX << ": fault: " << text << std::endl;
    std::cout << PREFIX << ": end: main if finishing" << std::endl;
    return 1;
  } catch (const std::string& text) {
    central.reset();
    std::cout << PREFIX << ": fault: " << text << std::endl;
    std::cout << PREFIX << ": end: main if finishing" << std::endl;
    return 1;
  } catch (...) {
    central.reset();
    std::cout << PREFIX << ": unhandled exception in main" << std::endl;
    return 1;
  }
  central.reset();
  std::cout << PREFIX << ": end: main if finishing" << std::endl;
  return 0;
}
