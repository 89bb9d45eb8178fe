// The rebuild of the packet-filter and NAT rules. Its lines are built in the
// order of the steps below, as the unit's commands: the reset script with
// the LAN's device, one iptables command per rule, the flush of connection
// tracking. They are loaded as transactions: the script prints the layout
// of each table (its chains emptied or made, the jumps into them, the fixed
// chains), the rules are appended to their table, and each table goes to
// one iptables-restore --noflush, so traffic meets either the old rules or
// the new ones, and a table refused keeps its old ones. The router's
// marking and classification rules follow, after its routes, loaded the
// same way with the chains they fill emptied first.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "monitor/arena.h"
#include "monitor/network/firewall-manager.h"
#include "monitor/network/mac-address.h"
#include "monitor/network/router-entries.h"
#include "platform/root.h"

namespace zt::qnv::firewall {

namespace {

// run() knows an iptables command by this path followed by a space, and split_rule() cuts the path
// off by its length, so a rule line must start with exactly this text.
constexpr const char* IPT = "/bin/iptables";
constexpr const char* RESET_SCRIPT = "/bin/sh /etc/iptables-gw";
// With --noflush, chains the input does not name keep their rules. A chain that should start empty
// has to be declared or flushed in the input itself.
constexpr const char* RESTORE = "/bin/iptables-restore --noflush";
// The loader's files, in the unit's /tmp.
constexpr const char* LAYOUT_FILE = "/tmp/iptables-gw.layout";
// The %s is the table's name, filled in by load_tables(), so one table's load does not overwrite
// another's input.
constexpr const char* TABLE_FILE = "/tmp/iptables-%s.rules";
constexpr const char* ERROR_FILE = "/tmp/iptables-%s.errors";
constexpr const char* FLUSH_CONNTRACK = "conntrack -F";
// With another policy value, a filter lets in just the services switched on and, if its switch
// says so, ICMP.
constexpr int DEFAULT_POLICY_ACCEPT = 0;

// The result holds at most 511 characters; snprintf cuts the rest, so long rules are better joined
// as strings. The values pass through varargs: hand over c_str(), not a std::string.
std::string text(const char* format, auto... values) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

std::string dotted(const zlb::tcpip::address& a) { return a.get_address_str(); }

// An iptables command as a line of iptables-restore input: its table (the
// filter unless -t names one) and the rest of its words.
void split_rule(const std::string& line, std::string& table, std::string& rule) {
  // The words are read back with one space between them, so the double or empty gaps the builders
  // leave around optional parts do no harm. "/bin/iptables -t nat -A portfwd  -p 6" gives table
  // "nat" and rule "-A portfwd -p 6".
  std::istringstream words(line.substr(std::string(IPT).size()));
  table = "filter";
  rule.clear();
  for (std::string w; words >> w;) {
    if (w == "-t" && words >> w) {
      table = w;
      continue;
    }
    rule += (rule.empty() ? "" : " ") + w;
  }
}

// A file that cannot be opened reads as empty text. layout() takes that as no tables, and
// load_tables() as no complaint.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A service of the packet filters: its protocol, standard port, and the
// filter's switch and configured port.
struct service_port {
  int protocol;
  int standard;
  // Pointers to members let one constant table serve whichever filter is at hand:
  // execute_packet_filters() reads the switch as f.*s.allowed.
  std::atomic<int> packet_filter::*allowed;
  std::atomic<int> packet_filter::*port;
};
constexpr service_port SERVICES[] = {
    {PROTOCOL_TCP, 80, &packet_filter::web, &packet_filter::web_port},
    {PROTOCOL_TCP, 443, &packet_filter::secure_web, &packet_filter::secure_web_port},
    {PROTOCOL_TCP, 23, &packet_filter::telnet, &packet_filter::telnet_port},
    {PROTOCOL_TCP, 22, &packet_filter::ssh, &packet_filter::ssh_port},
    {PROTOCOL_UDP, 161, &packet_filter::snmp, &packet_filter::snmp_port},
};

}  // namespace

// Makes the tool's message fit for one log line: the first line of the text, with bytes outside
// printable ASCII written as \xNN. The limit is tested before a character is added, so an escape
// begun at 159 characters ends at 163.
std::string restore_complaint_shown(const std::string& complaint) {
  constexpr std::size_t MAX_SHOWN = 160;
  std::string out;
  for (std::size_t i = 0; i < complaint.size() && complaint[i] != '\n' && out.size() < MAX_SHOWN; ++i) {
    // The cast keeps bytes from 0x80 up positive, so that they print as two hex digits and not as
    // a sign-extended int.
    const auto c = static_cast<unsigned char>(complaint[i]);
    if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += text("\\x%02x", c);
  }
  return out;
}

int restore_named_line(const std::string& complaint) {
  int found = 0;
  for (std::size_t at = complaint.find("line"); at != std::string::npos; at = complaint.find("line", at + 4)) {
    std::size_t i = at + 4;
    if (i < complaint.size() && complaint[i] == ':') ++i;
    while (i < complaint.size() && complaint[i] == ' ') ++i;
    int n = 0;
    std::size_t digits = 0;
    // Nine digits at most, so n cannot overflow an int.
    for (; i < complaint.size() && complaint[i] >= '0' && complaint[i] <= '9' && digits < 9; ++i, ++digits)
      n = n * 10 + (complaint[i] - '0');
    // A "line" without a number after it leaves an earlier find in place.
    if (digits > 0) found = n;
  }
  return found;
}

// Copies what the rules need from the interface registry, so one build works from one picture and
// the rule steps need no registry locks. The registry's lock is taken first, then each record's
// own, one at a time. Callers already hold lock_, which guards view_.
void manager::take_view() {
  view_.clear();
  interface::manager& registry = arena_.interfaces;
  zlb::os::mutex_guard g(registry.get_lock());
  auto& records = registry.get_data();
  for (auto& [id, d] : records) {
    // The names go into command lines, so a record with an unfit one is left out. view() then
    // gives null for its id, and rules naming it are skipped.
    if (!interface::valid_device_name(d->device)) continue;
    zlb::os::mutex_guard own(d->lock);
    iface_view v;
    v.id = id;
    v.cls = d->if_class;
    v.device = d->device;
    v.active = d->active;
    v.link_up = d->link_up.load();
    v.address = d->current_address;
    v.netmask = d->current_netmask;
    v.extra_addresses = d->extra_addresses;
    // An alias name left empty in the view means there is no alias to translate for.
    if (interface::valid_device_name(d->alias_device)) {
      v.alias_device = d->alias_device;
      v.alias_link_up = d->alias_link_up;
    }
    // Kept to tell aggregates apart and to see whether there is one; the rule steps reach the
    // members through their ids below.
    v.aggregate = d->aggregate;
    if (d->aggregate != nullptr)
      for (interface::data* m : d->aggregate->members)
        for (auto& [member_id, member] : records)
          if (member == m) v.aggregate_members.push_back(member_id);
    view_.emplace(id, std::move(v));
  }
}

// Null means the id had no usable record when the view was taken. The pointer lasts until the next
// take_view(), which clears the map.
const manager::iface_view* manager::view(int id) const {
  auto it = view_.find(id);
  return it == view_.end() ? nullptr : &it->second;
}

// The main address comes first, then the extra ones. Unset addresses are dropped, so an interface
// without any gives an empty list and no rules per address.
std::vector<zlb::tcpip::address> manager::addresses_of(const iface_view& v) {
  std::vector<zlb::tcpip::address> out;
  if (v.address.is_valid_and_nonzero()) out.push_back(v.address);
  for (const auto& a : v.extra_addresses)
    if (a.is_valid_and_nonzero()) out.push_back(a);
  return out;
}

bool manager::build_match_string(const packet_match& m, std::string& out) const {
  std::string s;
  if (m.bits & MATCH_INPUT) {
    const iface_view* v = view(m.input);
    if (v == nullptr) return false;
    s += " -i " + v->device;
  }
  if (m.bits & MATCH_OUTPUT) {
    const iface_view* v = view(m.output);
    if (v == nullptr) return false;
    s += " -o " + v->device;
  }
  // This has to come before the port options, which iptables knows only once the protocol is
  // given.
  if (m.bits & MATCH_PROTOCOL) s += text(" -p %d", m.protocol);
  if (m.bits & MATCH_MAC) {
    // The MAC is stored as text and goes into the command as it is, so it has to have the
    // canonical form first.
    if (!services::is_canonical_mac_address(m.mac)) return false;
    s += " -m mac --mac-source " + m.mac;
  }
  if (m.bits & MATCH_SOURCE) {
    s += " -s " + dotted(m.source);
    // A prefix of -1 means none was set, and iptables then takes the address as a single host.
    if (m.source_prefix != -1) s += text("/%d", m.source_prefix);
  }
  if (m.bits & MATCH_SOURCE_PORTS) {
    s += text(" --sport %d", m.source_first);
    // A last port of -1 means a single port, not a range.
    if (m.source_last != -1) s += text(":%d", m.source_last);
  }
  if (m.bits & MATCH_DESTINATION) {
    s += " -d " + dotted(m.destination);
    if (m.destination_prefix != -1) s += text("/%d", m.destination_prefix);
  }
  if (m.bits & MATCH_DESTINATION_PORTS) {
    s += text(" --dport %d", m.destination_first);
    if (m.destination_last != -1) s += text(":%d", m.destination_last);
  }
  out += s;
  return true;
}

// While gathering_ is set, an iptables command is taken by commands_ and its rule queued under its
// table, in call order, for load_tables(). Other commands go straight to commands_.run(). On false
// the rule is not queued.
bool manager::run(const std::string& line) {
  // The space after the path keeps iptables-restore lines from passing as rules.
  if (!gathering_ || line.rfind(std::string(IPT) + " ", 0) != 0) return commands_.run(line);
  if (!commands_.take(line)) return false;
  std::string table, rule;
  split_rule(line, table, rule);
  gathered_[table].push_back(std::move(rule));
  return true;
}

// One full rebuild under lock_: take the view, gather rules from each step, then load them over
// the script's layout. Rules that share a chain keep the order of these calls, and the first match
// decides.
void manager::execute_firewall_rules() {
  zlb::os::mutex_guard g(lock_);
  take_view();
  const iface_view* lan = view(interface::IFACE_LAN);
  const std::string lan_device = lan != nullptr ? lan->device : std::string();
  // The script's line stands for the layout the tables are loaded over.
  commands_.take(lan_device.empty() ? std::string(RESET_SCRIPT) : std::string(RESET_SCRIPT) + " " + lan_device);
  gathered_.clear();
  gathering_ = true;
  execute_packet_tags();
  setup_nat_rules();
  setup_packet_inspection_rules();
  setup_vpn_forwards();
  execute_port_forwards();
  execute_packet_filters();
  execute_custom_filters();
  execute_mac_filters();
  execute_custom_nat();
  gathering_ = false;
  // When commands_ is not live, the lines have been taken but no table is loaded.
  if (commands_.live()) {
    table_lines tables = layout(lan_device);
    if (tables.empty())
      std::cout << commands_.prefix() << "no layout from the reset script: the rules stay as they were" << std::endl;
    else
      load_tables(std::move(tables));
  }
  gathered_.clear();
  // The nat table is consulted for the first packet of a connection, so connections already
  // tracked would keep their old translations without this flush.
  run(FLUSH_CONNTRACK);
}

// Has the reset script print its layout to a file and splits that by table. "*nat", ":portfwd -
// [0:0]", "COMMIT" gives one entry, "nat", with one line. An empty result makes the caller load
// nothing.
manager::table_lines manager::layout(const std::string& lan_device) {
  std::error_code ignored;
  const std::string path = zt::platform::unit_path(LAYOUT_FILE);
  // Without this, a script that fails to run would leave the last layout to be read as if it were
  // new.
  std::filesystem::remove(path, ignored);
  commands_.run_unobserved(std::string(RESET_SCRIPT) + " --print" + (lan_device.empty() ? "" : " " + lan_device) +
                           " > " + LAYOUT_FILE);
  // Its tables in its order, each without its COMMIT.
  table_lines tables;
  std::istringstream text(read_text(path));
  for (std::string line; std::getline(text, line);) {
    // Lines ahead of the first table header belong to no table and are dropped.
    if (!line.empty() && line[0] == '*')
      tables.emplace_back(line.substr(1), std::vector<std::string>());
    else if (!tables.empty() && line != "COMMIT")
      tables.back().second.push_back(line);
  }
  return tables;
}

// Joins layout and gathered rules into one restore file per table and loads the tables one by one.
// A failure in one does not stop the next. The tables come by value because their lines are
// extended here.
void manager::load_tables(table_lines tables) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // A table with rules but no layout is added with no layout lines; the loop below walks tables,
  // so its rules would otherwise be lost.
  for (auto& [table, rules] : gathered_) {
    bool known = false;
    for (auto& t : tables) known = known || t.first == table;
    if (!known) tables.emplace_back(table, std::vector<std::string>());
  }
  for (auto& [table, lines] : tables) {
    auto it = gathered_.find(table);
    // The layout goes first: a chain must be declared before a rule is appended to it.
    if (it != gathered_.end()) lines.insert(lines.end(), it->second.begin(), it->second.end());
    // With the header as the first line, line n of the file is lines[n - 1], which the report of a
    // refused line relies on.
    lines.insert(lines.begin(), "*" + table);
    lines.push_back("COMMIT");
    const std::string input = text(TABLE_FILE, table.c_str());
    const std::string errors = text(ERROR_FILE, table.c_str());
    {
      // The inner block closes the file before iptables-restore reads it.
      std::ofstream out(zt::platform::unit_path(input), std::ios::trunc);
      for (const auto& l : lines) out << l << '\n';
      // A file cut short, by a full disk for one, must not be loaded, so the table is skipped.
      if (!out.flush()) {
        std::cout << commands_.prefix() << "the " << table << " table's rules could not be written: it stays as it was"
                  << std::endl;
        continue;
      }
    }
    // A complaint left from an earlier load would otherwise be reported again if the command never
    // ran.
    fs::remove(zt::platform::unit_path(errors), ignored);
    commands_.run_unobserved(std::string(RESTORE) + " " + input + " 2> " + errors);
    const std::string complaint = read_text(zt::platform::unit_path(errors));
    // The outcome is read from the error text alone: nothing written counts as accepted.
    if (complaint.empty()) continue;
    const int n = restore_named_line(complaint);
    // The number comes from parsed text, so it is checked before it is used as an index.
    if (n >= 1 && n <= static_cast<int>(lines.size()))
      std::cout << commands_.prefix() << "iptables-restore refused line " << n << " of the " << table
                << " table, which keeps its rules: " << lines[n - 1] << std::endl;
    else
      std::cout << commands_.prefix() << "iptables-restore refused the " << table << " table, which keeps its rules"
                << std::endl;
    std::cout << commands_.prefix() << "iptables-restore said: " << restore_complaint_shown(complaint) << std::endl;
  }
}

// Marks arriving packets by interface or class so that later rules can match on the mark instead
// of on devices. LAN and WAN are marked by interface id, the VPN, dial and GRE classes by class
// number.
void manager::execute_packet_tags() {
  auto tag = [this](const iface_view& v, int mark) {
    // With --or-mark the bits are added to those already set, so a later mark rule does not wipe
    // this one.
    run(text("%s -t mangle -A extredm -i %s -j MARK --or-mark %d", IPT, v.device.c_str(), mark));
  };
  // The second kind of mark is for packets addressed to the unit itself; the port redirects in
  // execute_packet_filters() depend on it.
  auto tag_local = [this](const iface_view& v, const zlb::tcpip::address& a, int mark) {
    run(text("%s -t mangle -A extredm -i %s -d %s -j MARK --or-mark %d", IPT, v.device.c_str(), dotted(a).c_str(),
             mark));
  };
  for (auto cls : {interface::CLASS_LAN, interface::CLASS_WAN})
    for (auto& [id, v] : view_) {
      if (v.cls != cls || !v.qualifies()) continue;
      tag(v, make_mark(false, id, false));
      if (cls == interface::CLASS_WAN && v.address.is_valid_and_nonzero())
        tag_local(v, v.address, make_mark(false, id, true));
    }
  for (auto cls : {interface::CLASS_VPN, interface::CLASS_DIAL, interface::CLASS_GRE}) {
    // The members of an aggregate arrive as one: only the first is tagged
    // by its device.
    std::vector<const interface::aggregate_interface*> seen;
    for (auto& [id, v] : view_) {
      if (v.cls != cls || !v.qualifies()) continue;
      bool repeated = false;
      if (v.aggregate != nullptr) {
        for (auto* a : seen) repeated = repeated || a == v.aggregate;
        if (!repeated) seen.push_back(v.aggregate);
      }
      if (!repeated) tag(v, make_mark(true, cls, false));
      // Done for repeated members too, since the addresses are each member's own.
      for (const auto& a : addresses_of(v)) tag_local(v, a, make_mark(true, cls, true));
    }
  }
}

// Two passes, because the first match decides. Pairs of other LANs come first, limited to their
// subnet; the main LAN's rules name no source and would catch that traffic if they stood ahead.
void manager::setup_nat_rules() {
  for (int row = 0; row < data_.pair_count(); ++row) {
    interface_pair& p = data_.pair(row);
    if (p.lan_id == interface::IFACE_LAN) continue;
    const iface_view* lan = view(p.lan_id);
    const iface_view* wan = view(p.wan_id);
    if (lan == nullptr || wan == nullptr || lan->link_up != 1) continue;
    zlb::tcpip::address subnet(lan->address.get_host_address() & lan->netmask.get_host_address(), 0);
    if (!lan->address.is_valid() || !subnet.is_valid_and_nonzero()) continue;
    // ACCEPT in the nat table ends the search with the source address unchanged, which is how a
    // pair without NAPT is routed plainly.
    run(text("%s -t nat -A POSTROUTING -s %s/%s -o %s -j %s", IPT, dotted(subnet).c_str(), dotted(lan->netmask).c_str(),
             wan->device.c_str(), p.napt.load() ? "MASQUERADE" : "ACCEPT"));
  }
  for (int row = 0; row < data_.pair_count(); ++row) {
    interface_pair& p = data_.pair(row);
    if (p.lan_id != interface::IFACE_LAN) continue;
    const iface_view* wan = view(p.wan_id);
    if (wan == nullptr) continue;
    bool napt = p.napt.load() != 0;
    if (!wan->alias_device.empty() && wan->alias_link_up == 1 && napt)
      run(text("%s -t nat -A POSTROUTING -o %s -j MASQUERADE", IPT, wan->alias_device.c_str()));
    if (wan->link_up == 1)
      run(text("%s -t nat -A POSTROUTING -o %s -j %s", IPT, wan->device.c_str(), napt ? "MASQUERADE" : "ACCEPT"));
  }
}

// For each pair, traffic from the LAN side is accepted; traffic from the WAN to that LAN is
// accepted only while the pair's block is 0.
void manager::setup_packet_inspection_rules() {
  for (int row = 0; row < data_.pair_count(); ++row) {
    interface_pair& p = data_.pair(row);
    const iface_view* lan = view(p.lan_id);
    const iface_view* wan = view(p.wan_id);
    if (lan == nullptr || wan == nullptr) continue;
    run(text("%s -A spi -i %s -j ACCEPT", IPT, lan->device.c_str()));
    if (p.block.load() == 0) run(text("%s -A spi -i %s -o %s -j ACCEPT", IPT, wan->device.c_str(), lan->device.c_str()));
  }
}

void manager::setup_vpn_forwards() {
  // The class marks tested here are the ones execute_packet_tags() sets by device.
  for (auto cls : {interface::CLASS_VPN, interface::CLASS_DIAL, interface::CLASS_GRE})
    run(text("%s -A vpnfwds -m mark --mark %d/%d -j ACCEPT", IPT, make_mark(true, cls, false), make_mark_mask(false)));
}

// Writes a translation and a matching accept rule for each address of each active receiving
// interface. It works in the entry's own match, changing its destination and bits, so the list's
// lock is held throughout.
void manager::execute_port_forwards() {
  auto& list = data_.port_forwards;
  zlb::os::mutex_guard g(list.lock);
  for (int i = 0; i < list.size(); ++i) {
    port_forward* e = list[i];
    if (e == nullptr || !e->in_use || !e->enabled) continue;
    const iface_view* in = view(e->match.input);
    if (in == nullptr) continue;
    // The traffic arrives on every active member of an aggregate.
    std::vector<const iface_view*> set;
    if (in->aggregate != nullptr) {
      for (int id : in->aggregate_members)
        if (const iface_view* m = view(id); m != nullptr && m->active) set.push_back(m);
    } else if (in->active) {
      set.push_back(in);
    }
    packet_match& m = e->match;
    const bool ports = m.is_tcp_or_udp();
    for (const iface_view* v : set)
      for (const auto& address : addresses_of(*v)) {
        m.destination = address;
        m.bits |= MATCH_DESTINATION;
        // iptables takes --dport only with a protocol that has ports, so the bit is cleared for
        // others.
        if (!ports) m.bits &= ~MATCH_DESTINATION_PORTS;
        // An unset source means any sender; left in, it would be written as a literal address.
        if (!m.source.is_valid_and_nonzero()) m.bits &= ~MATCH_SOURCE;
        std::string dnat = text("%s -t nat -A portfwd ", IPT);
        if (!build_match_string(m, dnat)) continue;
        dnat += " -j DNAT --to " + dotted(e->forward_address);
        std::string port_text;
        if (ports && e->forward_first != -1) {
          dnat += text(":%d", e->forward_first);
          port_text = std::to_string(e->forward_first);
        } else if (ports) {
          port_text = std::to_string(m.destination_first);
          if (m.destination_last != -1) port_text += text(":%d", m.destination_last);
        }
        // The accept rule goes with its translation.
        if (!run(dnat)) continue;
        if (!port_text.empty())
          run(text("%s -A portfwf -p %d -i %s -d %s --dport %s -j ACCEPT", IPT, m.protocol, v->device.c_str(),
                   dotted(e->forward_address).c_str(), port_text.c_str()));
        else
          run(text("%s -A portfwf -p %d -i %s -d %s -j ACCEPT", IPT, m.protocol, v->device.c_str(),
                   dotted(e->forward_address).c_str()));
      }
  }
}

// Adds the checks for one mark to the forward and input chains. In each group the jump to the
// shared checks stands before the limit pair, because a RETURN from the limit leaves the chain and
// would skip a jump placed after it.
void manager::icmp_and_tcp_filters(packet_filter& f, bool by_class, int n) {
  const int mark = make_mark(by_class, n, false);
  const int mask = make_mark_mask(false);
  // The rule is itself the format and must take four values in this order: command, chain suffix,
  // mark, mask.
  auto both = [&](const char* rule) {
    for (const char* chain : {"fwd", "in"}) run(text(rule, IPT, chain, mark, mask));
  };
  if (f.tcp_flag_checks.load()) both("%s -A tcpflags%s -m mark --mark %d/%d -j tcpflags");
  // RETURN lets through what is within the limit and the DROP after it takes the rest, so the
  // order matters. Of nine SYNs arriving at once, the burst of 8 passes and the ninth is dropped.
  if (f.syn_flood_limit.load()) {
    for (const char* chain : {"fwd", "in"}) {
      run(text("%s -A tcpflags%s -m mark --mark %d/%d -p tcp --syn -m limit --limit 5/s --limit-burst 8 -j RETURN", IPT,
               chain, mark, mask));
      run(text("%s -A tcpflags%s -m mark --mark %d/%d -p tcp --syn -j DROP", IPT, chain, mark, mask));
    }
  }
  if (f.icmp_type_checks.load()) both("%s -A icmptypes%s -m mark --mark %d/%d -j icmptypes");
  if (f.ping_flood_limit.load()) {
    for (const char* chain : {"fwd", "in"}) {
      run(text("%s -A icmptypes%s -m mark --mark %d/%d -p icmp --icmp-type 8 -m limit --limit 3/s --limit-burst 5 -j "
               "RETURN",
               IPT, chain, mark, mask));
      run(text("%s -A icmptypes%s -m mark --mark %d/%d -p icmp --icmp-type 8 -j DROP", IPT, chain, mark, mask));
    }
  }
}

void manager::execute_packet_filters() {
  for (auto& owned : data_.filters) {
    packet_filter& f = *owned;
    // The number is a class or, for a filter of one interface, that interface's id; by_class tells
    // make_mark() which.
    int n = static_cast<int>(f.cls);
    if (!f.by_class) {
      const iface_view* v = view(f.id);
      if (v == nullptr || !v->qualifies()) continue;
      n = f.id;
    }
    const int mark = make_mark(f.by_class, n, false);
    const int local = make_mark(f.by_class, n, true);
    icmp_and_tcp_filters(f, f.by_class, n);
    const bool accept_all = f.policy.load() == DEFAULT_POLICY_ACCEPT;
    for (const auto& s : SERVICES) {
      // Under accept-all the services are still visited, since a changed port needs its redirect
      // there too.
      if (!accept_all && !(f.*s.allowed).load()) continue;
      int port = (f.*s.port).load();
      if (port <= 0 || port > 65535) {
        // Written back by the next save.
        port = s.standard;
        (f.*s.port).store(port);
      }
      // With web on 8080, a packet to 8080 is redirected to 80, while one sent to 80 directly is
      // dropped in mangle. The first is not caught by that drop, as it still carries 8080 there.
      // The accept below names the standard port because the filter sees the redirected one.
      if (port != s.standard) {
        run(text("%s -t nat -A extredir -p %d --dport %d -m mark --mark %d/%d -j REDIRECT --to-ports %d", IPT,
                 s.protocol, port, local, make_mark_mask(true), s.standard));
        // The standard port itself is closed before any translation: the
        // nat table takes no DROP.
        run(text("%s -t mangle -A extredir -p %d --dport %d -m mark --mark %d/%d -j DROP", IPT, s.protocol, s.standard,
                 local, make_mark_mask(true)));
      }
      if (!accept_all)
        run(text("%s -A extaccess -p %d --dport %d -m mark --mark %d/%d -j ACCEPT", IPT, s.protocol, s.standard, mark,
                 make_mark_mask(false)));
    }
    if (accept_all)
      run(text("%s -A extaccess -m mark --mark %d/%d -j ACCEPT", IPT, mark, make_mark_mask(false)));
    else if (f.icmp.load())
      run(text("%s -A extaccess -m mark --mark %d/%d -p icmp -j ACCEPT", IPT, mark, make_mark_mask(false)));
  }
  execute_service_accesses();
}

void manager::execute_service_accesses() {
  auto accept = [this](int mark, const std::vector<std::pair<int, int>>& pairs) {
    for (auto [protocol, port] : pairs) {
      // Other protocols, such as 47, have no ports and are matched by number alone.
      if (protocol == PROTOCOL_TCP || protocol == PROTOCOL_UDP)
        run(text("%s -A extaccess -m mark --mark %d/%d -p %d --dport %d -j ACCEPT", IPT, mark, make_mark_mask(false),
                 protocol, port));
      else
        run(text("%s -A extaccess -m mark --mark %d/%d -p %d -j ACCEPT", IPT, mark, make_mark_mask(false), protocol));
    }
  };
  for (service_access* s : data_.service_accesses) {
    if (!s->enabled.load()) continue;
    const auto pairs = s->rules();
    for (int row = 0; row < s->wan_count(); ++row) {
      if (!s->wan_allowed(row).load()) continue;
      const iface_view* v = view(s->wan_id(row));
      if (v == nullptr || !v->qualifies()) continue;
      accept(make_mark(false, v->id, false), pairs);
    }
    // The index goes into make_mark() as the class number, so it has to count the classes as
    // execute_packet_tags() does.
    for (int c = 0; c < service_access::CLASSES; ++c)
      if (s->class_allowed(c).load()) accept(make_mark(true, c, false), pairs);
  }
}

void manager::execute_custom_filters() {
  auto& list = data_.custom_filters;
  zlb::os::mutex_guard g(list.lock);
  for (int i = 0; i < list.size(); ++i) {
    custom_filter* e = list[i];
    if (e == nullptr || !e->in_use || !e->enabled) continue;
    // Any value other than input or output falls to the forward chain.
    const char* chain = e->chain == CHAIN_INPUT ? "cfil_in" : e->chain == CHAIN_OUTPUT ? "cfil_out" : "cfil_fwd";
    std::string line = text("%s -A %s ", IPT, chain);
    if (!build_match_string(e->match, line)) continue;
    // List order is rule order: an earlier entry that matches decides before a later one.
    run(line + (e->action != 0 ? " -j DROP" : " -j ACCEPT"));
  }
}

// Entries come first and the LAN's policy closes each chain. An entry's RETURN leaves the chain
// before that policy is reached, so it works as an exception to a DROP policy.
void manager::execute_mac_filters() {
  auto& list = data_.mac_filters;
  {
    zlb::os::mutex_guard g(list.lock);
    for (int i = 0; i < list.size(); ++i) {
      mac_filter* e = list[i];
      if (e == nullptr || !e->in_use || !e->enabled) continue;
      std::string options;
      if (!build_match_string(e->match, options)) continue;
      run(text("%s -A macfilters %s -j %s", IPT, options.c_str(), e->block_access == 1 ? "DROP" : "RETURN"));
      run(text("%s -A macfilters_fwd %s -j %s", IPT, options.c_str(), e->block_forwarding == 1 ? "DROP" : "RETURN"));
    }
  }
  const iface_view* lan = view(interface::IFACE_LAN);
  // Without a LAN in the view, the entries stand with no closing policy.
  if (lan == nullptr) return;
  run(text("%s -A macfilters -i %s -j %s", IPT, lan->device.c_str(),
           data_.mac_access_policy.load() == 1 ? "DROP" : "RETURN"));
  run(text("%s -A macfilters_fwd -i %s -j %s", IPT, lan->device.c_str(),
           data_.mac_forwarding_policy.load() == 1 ? "DROP" : "RETURN"));
}

void manager::execute_custom_nat() {
  // Value and mask are the same, so a packet matches when those bits are set, whatever other marks
  // it carries. The mark is set by the destination rules below.
  for (const char* chain : {"filter_forward_marked", "filter_output_marked", "filter_input_marked"})
    run(text("%s -t filter -A %s -m mark --mark %lu/%lu -j ACCEPT", IPT, chain, DNAT_MARK, DNAT_MARK));
  auto& list = data_.custom_nats;
  zlb::os::mutex_guard g(list.lock);
  for (int i = 0; i < list.size(); ++i) {
    custom_nat* e = list[i];
    if (e == nullptr || !e->in_use || !e->enabled) continue;
    // The translation address: the interface's own, or the configured one.
    zlb::tcpip::address host;
    // An address taken from an interface is read from the view at each rebuild. If that interface
    // is down or has none, the entry is skipped.
    if (e->translation_interface != interface::IFACE_NONE) {
      const iface_view* t = view(e->translation_interface);
      if (t == nullptr || t->link_up != 1 || !t->address.is_valid_and_nonzero()) continue;
      host = t->address;
    } else if (e->first_address.is_valid_and_nonzero()) {
      host = e->first_address;
    }
    const bool have_host = host.is_valid_and_nonzero();
    std::string options;
    if (!build_match_string(e->match, options)) continue;

    if (e->type == NAT_SOURCE || e->type == NAT_DESTINATION) {
      std::string target = dotted(host);
      if (e->translation_interface == interface::IFACE_NONE && e->last_address.is_valid_and_nonzero())
        target += "-" + dotted(e->last_address);
      if (e->first_port != -1) {
        target += text(":%d", e->first_port);
        if (e->last_port != -1) target += text("-%d", e->last_port);
      }
      if (e->type == NAT_SOURCE) {
        if (have_host) run(text("%s -t nat -A cnat_post ", IPT) + options + " -j SNAT --to " + target);
        continue;
      }
      const bool from_unit = e->direction == NAT_FROM_UNIT;
      const char* chain = from_unit ? "cnat_out" : "cnat_pre";
      const char* mangle = from_unit ? "cnat_out_mangle" : "cnat_pre_mangle";
      // The mark uses the same options as the translation and is set in mangle, where the
      // destination is still the original one.
      run(text("%s -t mangle -A %s %s -j MARK --or-mark %lu", IPT, mangle, options.c_str(), DNAT_MARK));
      if (e->drop && have_host) {
        // Traffic sent to the target itself is dropped before it is
        // translated: the nat table takes no DROP.
        std::string line = text("%s -t mangle -A %s", IPT, mangle);
        if (e->match.bits & MATCH_PROTOCOL) line += text(" -p %d", e->match.protocol);
        line += " -d " + dotted(host);
        if (e->first_port != -1) {
          line += text(" --dport %d", e->first_port);
          // iptables writes a port range with a colon in --dport but with a dash in a --to target.
          if (e->last_port != -1) line += text(":%d", e->last_port);
        }
        run(line + " -j DROP");
      }
      if (have_host) run(text("%s -t nat -A %s ", IPT, chain) + options + " -j DNAT --to " + target);
      continue;
    }

    // One to one: the inside host and the outside address swap both ways.
    if (!have_host || !e->match.destination.is_valid_and_nonzero()) continue;
    // Left empty, the device stands for any interface, and the -i and -o words below are left out
    // with it.
    std::string device;
    if (e->match.bits & MATCH_INPUT)
      if (const iface_view* in = view(e->match.input)) device = in->device;
    const std::string outside = dotted(e->match.destination);
    const std::string inside = dotted(host);
    const char* in_word = device.empty() ? "" : "-i ";
    const char* out_word = device.empty() ? "" : "-o ";
    run(text("%s -t nat -A cnat_pre %s%s -d %s -j DNAT --to %s", IPT, in_word, device.c_str(), outside.c_str(),
             inside.c_str()));
    run(text("%s -t mangle -A cnat_pre_mangle %s%s -d %s -j MARK --or-mark %lu", IPT, in_word, device.c_str(),
             outside.c_str(), DNAT_MARK));
    // The device a packet comes in by is the one its replies leave by, so the same name moves from
    // -i to -o.
    run(text("%s -t nat -A cnat_post %s%s -s %s -j SNAT --to %s", IPT, out_word, device.c_str(), inside.c_str(),
             outside.c_str()));
  }
}

// A smaller rebuild with the same lock, view and gathering as the full one, so the two cannot mix
// their rules.
void manager::execute_policy_route_rules(config_vector<router::policy_route>& routes) {
  zlb::os::mutex_guard g(lock_);
  take_view();
  gathered_.clear();
  gathering_ = true;
  gather_policy_route_rules(routes);
  gathering_ = false;
  // Declaring a chain empties it even under --noflush, so just these three chains are renewed and
  // the rest of both tables stays.
  if (commands_.live()) load_tables({{"mangle", {":polrt_fwd - [0:0]", ":polrt_out - [0:0]"}}, {"nat", {":polrt_sa - [0:0]"}}});
  gathered_.clear();
}

// Needs the caller to hold lock_, with the view taken and gathering_ on.
void manager::gather_policy_route_rules(config_vector<router::policy_route>& routes) {
  // The unit's own traffic from the Loopback's address keeps its source.
  if (const iface_view* lo = view(interface::IFACE_LOOPBACK); lo != nullptr && lo->active && lo->address.is_valid_and_nonzero())
    run(text("%s -t nat -A polrt_sa -s %s -j RETURN", IPT, dotted(lo->address).c_str()));
  zlb::os::mutex_guard l(routes.lock);
  for (int i = 0; i < routes.size(); ++i) {
    router::policy_route* r = routes[i];
    // Table 0 would give a mark of 0, which selects nothing.
    if (r == nullptr || !r->in_use || !r->enabled || r->table == 0) continue;
    // The table number sits above the low 16 bits of the mark: table 3 gives 0x30000.
    const unsigned mark = static_cast<unsigned>(r->table) << 16;
    const bool from_unit = r->chain == router::CHAIN_FROM_UNIT;
    std::string line = text("%s -t mangle -A %s", IPT, from_unit ? "polrt_out" : "polrt_fwd");
    if (!build_match_string(r->match, line)) continue;
    run(line + text(" -j MARK --or-mark 0x%x", mark));
    // The unit's own packets get their source address before the mark sends them by another route,
    // so the source is rewritten to fit the device they leave by.
    if (from_unit)
      run(text("%s -t nat -A polrt_sa -m mark --mark 0x%x/0x%x -j MASQUERADE", IPT, mark, router::POLICY_MARK_MASK));
  }
}

// Sorts outgoing traffic into queue classes, with the lock, view and gathering used as in the
// policy routes.
void manager::execute_qos_route_rules(config_vector<router::qos_route>& routes) {
  zlb::os::mutex_guard g(lock_);
  take_view();
  gathered_.clear();
  gathering_ = true;
  {
    zlb::os::mutex_guard l(routes.lock);
    for (int i = 0; i < routes.size(); ++i) {
      router::qos_route* r = routes[i];
      if (r == nullptr || !r->in_use || !r->enabled) continue;
      // A queue that is neither high nor low gets the middle class, 20, so a high one ends as
      // "--set-class 1:10".
      const int cls = r->queue == router::QUEUE_HIGH ? 10 : r->queue == router::QUEUE_LOW ? 30 : 20;
      std::string line = text("%s -t mangle -A POSTROUTING ", IPT);
      if (!build_match_string(r->match, line)) continue;
      run(line + text(" -j CLASSIFY --set-class 1:%d", cls));
    }
  }
  gathering_ = false;
  // POSTROUTING is built in: declaring it would set its policy without emptying it, so it is
  // flushed by a command. This clears the whole chain in mangle before the new rules are added.
  if (commands_.live()) load_tables({{"mangle", {"-F POSTROUTING"}}});
  gathered_.clear();
}

}  // namespace zt::qnv::firewall
