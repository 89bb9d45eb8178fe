// GPS of the cellular module: the last position (GPSPosition), the reader of
// the module's NMEA port (GPSMonitor), the GPS service with its own event
// loop and settings "wls-gps" (GPSManager), and the controller that switches
// the module's GPS on and asks it for fixes over the AT status port from a
// thread of its own (GPSModuleController).
//
// Hand-off of a controller: the GPS manager never destroys one. It calls
// AsyncDelete, and whichever of AsyncDelete and the controller's thread
// finds, under the controller's lock, the controller deleted with no thread
// left destroys it after releasing that lock.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>

#include "hardware/factory-config.h"
#include "monitor/cellular/at-parser.h"
#include "zlb/async/client.h"
#include "zlb/async/core.h"
#include "zlb/configs/element.h"
#include "zlb/configs/field-table.h"
#include "zlb/os/mutex.h"

namespace zlb::configs {
class agent;
}

namespace zt::qnv {
class arena;
}

namespace zt::qnv::wls_3g {

class manager;
class GPSManager;

// The GGA fix-quality indicator.
enum GPSFixQualityEnum : int {
  gps_fix_invalid = 0,
  gps_fix_gps = 1,
  gps_fix_dgps = 2,
  gps_fix_pps = 3,
  gps_fix_rtk = 4,
  gps_fix_float_rtk = 5,
  gps_fix_estimated = 6,
  gps_fix_manual = 7,
  gps_fix_simulation = 8
};

// The value when it is a known quality (0 to 8), else 0.
int ConvertFixQuality(int quality);

class GPSPosition {
 public:
  // Stamps the position with the uptime and the wall clock; the
  // satellites-seen count is kept.
  void Set(GPSFixQualityEnum quality, std::string const& time_text, int tracked, float latitude, bool north,
           float longitude, bool east);
  // ddmm.mmmm split into whole degrees and minutes.
  void Latitude(unsigned& degrees, float& minutes, bool& north) const;
  void Longitude(unsigned& degrees, float& minutes, bool& east) const;
  // The wall-clock stamp in ctime form without its newline; empty when unset.
  std::string TimeStamp() const;
  // Seconds since the position was stored; 0 when never.
  unsigned Age() const;

  GPSFixQualityEnum quality = gps_fix_invalid;
  std::string time_text;
  timeval wall{};
  unsigned uptime = 0;
  bool north = false;
  float latitude = 0;
  bool east = false;
  float longitude = 0;
  int satellites_seen = 0;
  int satellites_tracked = 0;
};

// One property of a position for the web area.
std::string GPSPositionGetHander(GPSPosition const& position, int argc, char const** argv);

// Reads NMEA sentences from the module's GPS port on the GPS manager's loop.
class GPSMonitor : public zlb::async::client {
 public:
  static constexpr int read_size = 127;
  // Text held without a line end is dropped beyond this (a sentence is at
  // most 82 characters).
  static constexpr size_t longest_line = 512;
  static constexpr int retry_ms = 5000;

  explicit GPSMonitor(GPSManager& manager);
  ~GPSMonitor() override;

  void Start(std::string const& path);
  void ChangeDevice(std::string const& path);
  void Stop();
  void ParseLine(std::string const& line);
  // Bytes read from the port: whole lines go to ParseLine.
  void receive(char const* data, size_t length);

  bool get_event_set(int& fd, int& events) override;
  bool timeout() override;
  bool readable() override;
  bool writable() override;
  bool errored() override;

  bool is_open() const { return fd_ >= 0; }
  // Sentences refused: a checksum that does not hold, or a fix whose
  // position cannot be (out of range, minutes of 60 or more, not a finite
  // number, a hemisphere other than N/S or E/W).
  unsigned bad_sentences() const { return bad_sentences_.load(); }

 private:
  void ReopenSession();
  void parse_gga(std::string const& line);
  void parse_gsv(std::string const& line);

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
  bool running_ = false;
  GPSManager& manager_;
  int open_failure_reported_ = 0;
  std::atomic<unsigned> bad_sentences_{0};
};

// What the GPS side uses of the cellular manager.
class gps_module_link {
 public:
  virtual ~gps_module_link() = default;
  virtual bool ready_to_send_at_command() = 0;
  virtual ATCommandResponse send_at_command(std::string const& command, std::string& reply) = 0;
  virtual void restart_module(bool count) = 0;
};

class GPSModuleController {
 public:
  GPSModuleController(gps_module_link& cellular, GPSManager* gps);
  virtual ~GPSModuleController();
  GPSModuleController(GPSModuleController const&) = delete;
  GPSModuleController& operator=(GPSModuleController const&) = delete;

  virtual bool Start();
  virtual void Stop();
  // Hands the controller off: it ends by itself once its thread has gone.
  virtual void AsyncDelete();
  virtual bool EnableGPSFix(bool debug) = 0;
  virtual bool DisableGPSFix(bool debug) = 0;

  static void* StaticStartObjectThread(void* self);
  // Controllers not yet destroyed, for owners that must outlive them all.
  static int live() { return live_.load(); }

 protected:
  void ThreadMain();
  // Sleeps on the unit's clock.
  static void sleep_s(unsigned seconds);

  gps_module_link& cellular_;

 private:
  GPSManager* gps_;
  zlb::os::mutex lock_;
  bool deleted_ = false;
  std::atomic<bool> running_{false};
  int threads_ = 0;
  static std::atomic<int> live_;
};

class OptionGPSModuleController : public GPSModuleController {
 public:
  using GPSModuleController::GPSModuleController;
  bool EnableGPSFix(bool debug) override;
  bool DisableGPSFix(bool debug) override;

 private:
  bool IsGPSInterfaceEnabled(bool debug, bool& supported, bool& retry);

  bool gps_supported_ = true;
  bool gps_interface_on_ = false;
};

GPSModuleController* GPSModuleControllerFactory(FactoryConfig::ModuleType type, GPSManager* gps,
                                                gps_module_link& cellular);

class GPSManager : public zlb::async::core {
 public:
  static constexpr int priority = 100;
  static constexpr char const* key = "wls-gps";

  GPSManager(zt::qnv::arena& a, manager& cellular, FactoryConfig::ModuleType type);
  // On a store and a module link of the caller's; the link outlives every
  // controller (see GPSModuleController::live).
  GPSManager(zlb::configs::agent& store, gps_module_link& cellular, FactoryConfig::ModuleType type);
  ~GPSManager() override;

  void Update();
  void Finalise();
  bool Start(std::string const& gps_port);
  void Stop();

  void Configure(bool enable, int period, bool log);
  void SetDisableFeature();
  void LocateRequest();
  void SetLocation(GPSFixQualityEnum quality, std::string const& time_text, int tracked, float latitude, bool north,
                   float longitude, bool east);

  // The reader's other changes of the position.
  void ClearFixQuality();
  void CountSatellitesSeen(bool restart, int blocks);
  GPSPosition GetPosition();

  bool enabled() const { return enabled_.load(); }
  bool log_location() const { return log_.load(); }
  unsigned period() const { return period_.load(); }
  bool debug() const { return debug_.load(); }
  void set_debug(bool on) { debug_.store(on); }
  bool locate_request() const { return locate_request_.load(); }
  bool outstanding_locate() const { return outstanding_locate_.load(); }
  // The controller's pass clears these.
  void clear_locate_request() { locate_request_.store(false); }
  void clear_outstanding_locate() { outstanding_locate_.store(false); }
  bool started() const { return started_.load(); }
  bool has_controller() const { return controller_ != nullptr; }
  GPSMonitor* monitor() const { return monitor_.get(); }

 private:
  bool Activate();
  void Deactivate();
  zlb::configs::field_table fields();

  std::string gps_port_;
  gps_module_link& cellular_;
  FactoryConfig::ModuleType module_type_;
  std::unique_ptr<GPSMonitor> monitor_;
  GPSModuleController* controller_ = nullptr;
  zlb::configs::element element_;
  std::atomic<bool> started_{false};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> log_{true};
  std::atomic<unsigned> period_{0};
  std::atomic<bool> debug_{false};
  std::atomic<bool> locate_request_{false};
  std::atomic<bool> outstanding_locate_{false};
  GPSPosition position_;
  zlb::os::mutex position_lock_;
  // Start, Stop, Configure and SetDisableFeature come from several threads.
  zlb::os::mutex control_lock_;
};

}  // namespace zt::qnv::wls_3g
