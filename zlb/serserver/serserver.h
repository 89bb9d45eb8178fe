// The older, self-contained serial server of the library: each server joins
// one serial port to one TCP peer, listening or connecting. The daemon does
// not build it. Here are its settings side (the servers of a store with their
// three records each), their starting and the shell commands; service.h
// holds the copying of a started server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zlb/acl/acl.h"
#include "zlb/command/item.h"
#include "zlb/command/shell.h"
#include "zlb/configs/agent.h"
#include "zlb/configs/element.h"
#include "zlb/os/mutex.h"
#include "zlb/tcpip/address.h"

namespace zlb::serserver {

class service;

// One server's settings and live status.
struct serserver_params {
  enum states : int { not_connected = 0, trying = 1, waiting_retry = 2, waiting_peer = 3, connected = 4 };
  // What the records accept for a client's wait between attempts.
  static constexpr unsigned min_time_between_attempts = 10;

  bool hidden = false;
  bool enabled = false;
  bool listen = false;
  bool accept_new = false;
  // Listening: the peer accepted (0.0.0.0 any); client: the peer called.
  zlb::tcpip::address address{0UL, 0};
  zlb::tcpip::address peer;
  unsigned time_between_attempts = 30;
  std::string name;
  std::string device;
  unsigned baud = 19200;
  unsigned baud_code;
  int data_bits = 8;
  int stop_bits = 1;
  int parity = 0;  // 0 none, 1 odd, 2 even
  int flow = 0;    // 0 none, 1 RTS/CTS, 2 XON/XOFF, 3 both
  unsigned vmin = 1;
  unsigned vtime = 0;  // tenths of a second
  bool changed = false;
  bool running = false;
  int state = not_connected;
  unsigned attempts = 0;
  unsigned restarts = 0;
  unsigned long connected_at = 0;
  unsigned long serial_bytes = 0;
  unsigned long network_bytes = 0;

  serserver_params();
  // The defaults again; name, device and hidden stay.
  void clear();
};

// The three records' texts. Reading applies the keys found: an unknown key,
// a value that is not a number and an address that is not dotted leave the
// field as it was.
void read_global(char const* text, serserver_params& p);
void read_net(char const* text, serserver_params& p);
void read_ser(char const* text, serserver_params& p);
std::string global_text(serserver_params const& p);
std::string net_text(serserver_params const& p);
std::string ser_text(serserver_params const& p);

class server : public serserver_params {
 public:
  // "serserver" + name + "global", "net" and "ser" in the store.
  server(zlb::configs::agent& store, char const* name, char const* device, int priority);

  void read();
  void write();

  service* svc = nullptr;  // not owned here
  const int priority;
  zlb::configs::element global;
  zlb::configs::element net;
  zlb::configs::element ser;
};

class config {
 public:
  // With a store of its own at the unit path (and the "save" command).
  config(char const* path, int copies, int max_records, bool make_dirs);
  // Over an existing store.
  explicit config(zlb::configs::agent& store);
  ~config();
  config(config const&) = delete;
  config& operator=(config const&) = delete;

  // A server with default settings and its three records; its index.
  int add_serial_port(char const* name, char const* device, int priority);
  // Gives a ready service (not owned) to a server that has none.
  bool insert_custom_server(char const* name, service* svc);
  // Hidden servers are left out of every listing.
  void disable_serial_port(char const* name);
  // The store when it is the module's own, then the three records of every server.
  void read();
  // The settings into the records.
  void update_elements();
  // A visible enabled server that is not connected.
  bool servers_in_error();
  int server_count();
  // A copy of the server's settings; false for an index out of range.
  bool get_params(int index, serserver_params& out);
  // Starts every visible enabled server.
  void start();
  // Writes the records, then applies the changed servers' settings.
  void finalise();
  // The shell commands on the node at path; change_acl guards the node,
  // item_acl each command.
  void register_commands(zlb::command::shell& shell, char const* path, zlb::acl::acl* change_acl,
                         zlb::acl::acl* item_acl);
  bool owns_store() const { return own_ != nullptr; }

  void help(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void status(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void enable(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void serial(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void net(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void clear(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void save(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void restart(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);
  void options(std::ostream& out, zlb::command::shell& sh, int argc, char** argv);

 private:
  // With lock_ held.
  server* find(char const* name);
  void list_names(std::ostream& out);
  // The named visible server, or null after the error lines.
  server* named(std::ostream& out, char const* name);
  // Permission, the named server and that it is stopped; null after the error lines.
  server* editable(std::ostream& out, zlb::command::shell& sh, int argc, char** argv, int needed,
                   char const* command);
  // Creates the service when missing and starts it; false when it did not start.
  bool start_server(server& s);
  void stop_server(server& s);
  // The live status of the server's service into p.
  void live(server const& s, serserver_params& p);

  std::unique_ptr<zlb::configs::agent> own_;
  zlb::configs::agent& store_;
  zlb::os::mutex lock_;
  std::vector<std::unique_ptr<server>> servers_;
  // Services this config made; custom ones stay their giver's.
  std::vector<std::unique_ptr<service>> made_;
  std::vector<std::unique_ptr<zlb::command::item>> items_;
  // Where the commands were registered, to take them out again.
  zlb::command::shell* shell_ = nullptr;
  std::string node_path_;
};

}  // namespace zlb::serserver
