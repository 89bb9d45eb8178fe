// The object layer inside an agent of the test's own on a loopback port:
// GETs, SETs and walks come from net-snmp's command-line clients, the
// notifications are caught where the agent hands them to its sinks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zlb/snmp/mib.h"
#include "zlb/snmp/templates.h"

#include <net-snmp/agent/agent_callbacks.h>
#include <net-snmp/agent/mib_modules.h>

namespace zm = zlb::snmp::mib;

namespace {

// Scalars are registered without their instance; the library adds ".0".
const oid int_oid[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1};
const oid ro_oid[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2};
const oid rows_oid[] = {1, 3, 6, 1, 4, 1, 99999, 2};
const oid empty_oid[] = {1, 3, 6, 1, 4, 1, 99999, 3};
const oid trap_id[] = {1, 3, 6, 1, 4, 1, 99999, 0, 1};
// The trailing 0 is part of the name: a notification's binding carries the full instance, whereas
// the scalars above are registered without it.
const oid var_oid[] = {1, 3, 6, 1, 4, 1, 99999, 4, 0};

// Rows sit under the entry .1 of the table. Column 1 holds 10 * (row + 1); column 2 accepts SETs and column 3 takes
// them but fails the commit.
class test_rows : public zm::table_handler {
 public:
  test_rows(unsigned rows) : table_handler(0, 3, rows), values(rows, 0) {}

  // Columns 2 and 3 both show values[row]; column 1 is computed, so row 2 reads 10 * (2 + 1) = 30.
  // The pointer handed out leads to the member cell, which the next read overwrites, so the caller
  // must copy the value before it asks for another.
  bool get_column(unsigned row, unsigned column, unsigned char& type, unsigned char const*& data,
                  unsigned& length) override {
    if (row >= values.size()) return false;
    cell = column == 1 ? static_cast<int32_t>(10 * (row + 1)) : values[row];
    type = ASN_INTEGER;
    data = reinterpret_cast<unsigned char const*>(&cell);
    length = sizeof cell;
    return true;
  }
  bool mib_set(unsigned row, unsigned column, void const* data, unsigned length) override {
    int32_t v = 0;
    // Column 1 is refused before the data is looked at, which the client sees as notWritable. Data
    // that library_integer cannot turn into an int32_t is refused as well, with values untouched.
    if (column == 1 || !zm::library_integer(data, length, v)) return false;
    values[row] = v;
    return true;
  }
  bool mib_commit(unsigned, unsigned column) override { return column != 3; }
  // Column 2 takes values up to 1000.
  int mib_check(unsigned, unsigned column, void const* data, unsigned length) override {
    int32_t v = 0;
    // For column 2, 1000 still passes and 1001 is refused; other columns pass without a look at
    // the value.
    if (column == 2 && zm::library_integer(data, length, v) && v > 1000) return SNMP_ERR_WRONGVALUE;
    return SNMP_ERR_NOERROR;
  }

  std::vector<int32_t> values;
  int32_t cell = 0;
};

// A text whose length changes at each read: "a", "bb", "ccc", ...
class growing_text {
 public:
  explicit growing_text(int const&) {}
  unsigned char const* data() {
    // Both arguments are worked out from the old size before the text changes: size 0 gives one
    // 'a', size 1 gives two 'b', size 4 gives five 'e', and size 5 starts over with one 'a'.
    text_.assign(text_.size() % 5 + 1, static_cast<char>('a' + text_.size() % 5));
    return reinterpret_cast<unsigned char const*>(text_.data());
  }
  // Tells the length of the text made by the latest data(), so it fits only when asked after
  // data().
  unsigned length() const { return static_cast<unsigned>(text_.size()); }

 private:
  std::string text_;
};
const oid text_oid[] = {1, 3, 6, 1, 4, 1, 99999, 1, 3};

int writable = 3;
int read_only_value = 11;
// Shared by the table tests in this process: the read cases expect zeros in columns 2 and 3, so
// they have to run before the SET test stores 42.
test_rows three_rows(3);
test_rows no_rows(0);

std::string dir;
std::string port;
// Atomic because the main thread sets and clears it while the server thread polls it outside the
// library mutex.
std::atomic<bool> serving{false};
std::thread server;
// Clones owned by this vector and freed in TearDown. catch_trap fills it during trap::send, under
// the library mutex, so the tests read it under that mutex too.
std::vector<netsnmp_pdu*> sent_traps;

// The agent's PDU is good for the length of the callback alone, so a copy is kept for the checks
// that follow the send.
int catch_trap(int, int, void* server_arg, void*) {
  sent_traps.push_back(snmp_clone_pdu(static_cast<netsnmp_pdu*>(server_arg)));
  return SNMP_ERR_NOERROR;
}

// Binds with port 0, which lets the kernel choose a free port, reads the choice back and closes
// the socket so that the agent can bind the same number.
std::string free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return std::to_string(ntohs(a.sin_port));
}

// The agent's loop. The mutex is held for a whole round, the wait in select included, and released
// between rounds, which is when a test's locked_get or trap gets its turn. A round without traffic
// waits about 20 ms, so a cleared serving flag is noticed soon.
void serve() {
  while (serving) {
    zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
    int count = 0, block = 0;
    fd_set set;
    FD_ZERO(&set);
    timeval timeout{0, 20000};
    snmp_select_info(&count, &set, &timeout, &block);
    // The library may have changed the timeout to suit its own timers; it is put back so that
    // select waits 20 ms at most.
    timeout = {0, 20000};
    int n = select(count, &set, nullptr, nullptr, &timeout);
    if (n > 0)
      snmp_read(&set);
    else if (n == 0)
      snmp_timeout();
    run_alarms();
  }
}

// One agent for the whole test program. The order of its start matters: scratch directory and
// environment, library defaults, module initialization, the test's objects, configuration,
// listening port, and last the thread that serves it. Once that thread runs, the library is used
// under library_mutex.
class agent : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* tmp = std::getenv("ZT_TEST_TMP");
    std::string base = tmp != nullptr ? tmp : "/tmp";
    mkdir(base.c_str(), 0700);
    std::string pattern = base + "/snmp-mib-XXXXXX";
    dir = mkdtemp(pattern.data());
    port = free_udp_port();
    std::FILE* f = std::fopen((dir + "/zltest.conf").c_str(), "w");
    std::fprintf(f, "rwcommunity testrw 127.0.0.1\n");
    std::fclose(f);
    // The client tools read their configuration and keep their files here,
    // and read no MIB file; so does the agent.
    setenv("SNMPCONFPATH", dir.c_str(), 1);
    setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
    setenv("MIBS", "", 1);
    setenv("MIBDIRS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR, dir.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR, dir.c_str());
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS, ("udp:127.0.0.1:" + port).c_str());
    init_agent("zltest");
    // No SMUX listener: it would take the host's port 199.
    char no_smux[] = "-smux";
    // The leading minus takes the module out of what init_mib_modules starts, so this has to come
    // first. The function takes a pointer to non-const char, hence the local array.
    add_to_init_list(no_smux);
    init_mib_modules();
    // These objects register themselves on construction and are not deleted, so the library's
    // pointers to them hold until the process ends. The last argument selects read-only.
    new zm::scalar<int, ASN_INTEGER, true, zm::handler<int>>(writable, "writable", int_oid, OID_LENGTH(int_oid),
                                                             false);
    new zm::scalar<int, ASN_INTEGER, true, zm::handler<int>>(read_only_value, "read-only", ro_oid,
                                                             OID_LENGTH(ro_oid), true);
    new zm::scalar<int const, ASN_OCTET_STR, true, growing_text>(read_only_value, "text", text_oid,
                                                                 OID_LENGTH(text_oid), true);
    new zm::table<test_rows>(three_rows, "rows", rows_oid, OID_LENGTH(rows_oid), ASN_INTEGER, 1, 3, false);
    new zm::table<test_rows>(no_rows, "empty", empty_oid, OID_LENGTH(empty_oid), ASN_INTEGER, 1, 3, false);
    init_snmp("zltest");
    ASSERT_EQ(init_master_agent(), 0);
    snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_SEND_TRAP2, catch_trap, nullptr);
    // Set before the thread starts, or serve could find it false and return at once.
    serving = true;
    server = std::thread(serve);
  }
  void TearDown() override {
    // Cleared before the join, as the thread looks at it at the start of each round. After the
    // join no other thread uses sent_traps, so the clones are freed without the mutex.
    serving = false;
    server.join();
    for (auto* p : sent_traps) snmp_free_pdu(p);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }
};

// Registered during static initialization, before the tests run; googletest takes ownership of the
// agent object and deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new agent);

// Runs a client against the agent; its output, errors included.
std::string client(const std::string& tool, const std::string& args) {
  // Numeric OIDs (-On) let the tests compare names literally; one retry and a timeout of 5 seconds
  // bound the wait. The caller must not hold library_mutex: serve needs it to answer, so the
  // client would run into its timeout.
  std::string command = tool + " -v2c -c testrw -On -r 1 -t 5 udp:127.0.0.1:" + port + " " + args + " 2>&1";
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  char buffer[512];
  while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  if (p != nullptr) pclose(p);
  return out;
}

// Takes the mutex the agent thread holds while it serves, so the read cannot overlap a SET.
std::string locked_get(int& v) {
  zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
  return std::to_string(v);
}

TEST(mib_scalar, get_answers_the_variable) {
  std::string out = client("snmpget", ".1.3.6.1.4.1.99999.1.2.0");
  EXPECT_NE(out.find(".1.3.6.1.4.1.99999.1.2.0 = INTEGER: 11"), std::string::npos) << out;
}

// Each SET that must be refused, with the status the client reports, and
// the variable that must stay as it was.
TEST(mib_scalar, refused_sets_change_nothing) {
  struct refusal {
    const char* what;
    const char* args;
    const char* status;
    int* variable;
  } cases[] = {
      {"a string on an integer", ".1.3.6.1.4.1.99999.1.1.0 s seven", "wrongType", &writable},
      {"a read-only scalar", ".1.3.6.1.4.1.99999.1.2.0 i 5", "notWritable", &read_only_value},
  };
  for (const auto& c : cases) {
    std::string before = locked_get(*c.variable);
    std::string out = client("snmpset", c.args);
    EXPECT_NE(out.find(c.status), std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(locked_get(*c.variable), before) << c.what;
  }
  // The agent keeps answering after the refusals.
  EXPECT_NE(client("snmpget", ".1.3.6.1.4.1.99999.1.2.0").find("INTEGER: 11"), std::string::npos);
}

// The value is read before its length: a text read from its owner answers
// whole at each request, whatever its length was the time before.
TEST(mib_scalar, a_text_read_at_each_request_answers_whole) {
  // Has to be the first reader of the text, as each GET moves it on one step. Were the length
  // taken before the data, the second request would pair the old length 1 with "bb" and answer
  // "b".
  for (const char* want : {"\"a\"", "\"bb\"", "\"ccc\"", "\"dddd\""}) {
    std::string out = client("snmpget", ".1.3.6.1.4.1.99999.1.3.0");
    EXPECT_NE(out.find(std::string(".1.3.6.1.4.1.99999.1.3.0 = STRING: ") + want + "\n"), std::string::npos) << out;
  }
}

TEST(mib_scalar, set_changes_a_writable_integer) {
  std::string out = client("snmpset", ".1.3.6.1.4.1.99999.1.1.0 i 7");
  EXPECT_NE(out.find("INTEGER: 7"), std::string::npos) << out;
  EXPECT_EQ(locked_get(writable), "7");
}

TEST(mib_table, walk_gives_every_row_and_an_empty_table_nothing) {
  std::string rows = client("snmpwalk", ".1.3.6.1.4.1.99999.2");
  EXPECT_NE(rows.find(".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10"), std::string::npos) << rows;
  EXPECT_NE(rows.find(".1.3.6.1.4.1.99999.2.1.1.3 = INTEGER: 30"), std::string::npos) << rows;
  // The blank after the 4 ends the subidentifier, so the search is for index 4 exactly.
  EXPECT_EQ(rows.find(".1.3.6.1.4.1.99999.2.1.1.4 "), std::string::npos) << rows;
  std::string empty = client("snmpwalk", ".1.3.6.1.4.1.99999.3");
  // The client may name the table's root itself in its message for an empty subtree; the dot at
  // the end limits the search to names below the root.
  EXPECT_EQ(empty.find(".1.3.6.1.4.1.99999.3."), std::string::npos) << empty;
  // A row that does not exist.
  std::string missing = client("snmpget", ".1.3.6.1.4.1.99999.2.1.1.9");
  EXPECT_NE(missing.find("No Such Instance"), std::string::npos) << missing;
}

// Reads of cells, of OIDs between and around them and past the tables'
// ends: each answer whole, as the client prints it. Past the last table the
// walk goes on into the library's own objects, whose first (a serial number)
// is random: of that answer only its start is known.
TEST(mib_table, reads_at_and_around_the_cells) {
  // Each answer is the complete output, one line per binding. The cases rely on columns 2 and 3
  // still being zero.
  struct read_case {
    const char* tool;
    const char* args;
    const char* answer;
  } cases[] = {
      {"snmpget", ".1.3.6.1.4.1.99999.2.1.1.1", ".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2.1.1.3 .1.3.6.1.4.1.99999.2.1.2.2 .1.3.6.1.4.1.99999.2.1.1.4", ".1.3.6.1.4.1.99999.2.1.1.3 = INTEGER: 30\n.1.3.6.1.4.1.99999.2.1.2.2 = INTEGER: 0\n.1.3.6.1.4.1.99999.2.1.1.4 = No Such Instance currently exists at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2.1.1.0", ".1.3.6.1.4.1.99999.2.1.1.0 = No Such Instance currently exists at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2.1.4.1", ".1.3.6.1.4.1.99999.2.1.4.1 = No Such Object available on this agent at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2.1.0.1", ".1.3.6.1.4.1.99999.2.1.0.1 = No Such Object available on this agent at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2.1.1", ".1.3.6.1.4.1.99999.2.1.1 = No Such Instance currently exists at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2.1.1.1.5", ".1.3.6.1.4.1.99999.2.1.1.1.5 = No Such Instance currently exists at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2.2.1.1", ".1.3.6.1.4.1.99999.2.2.1.1 = No Such Object available on this agent at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.2", ".1.3.6.1.4.1.99999.2 = No Such Object available on this agent at this OID\n"},
      {"snmpget", ".1.3.6.1.4.1.99999.3.1.1.1", ".1.3.6.1.4.1.99999.3.1.1.1 = No Such Instance currently exists at this OID\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2", ".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.0", ".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.0.7", ".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.1", ".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.1.1", ".1.3.6.1.4.1.99999.2.1.1.2 = INTEGER: 20\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.1.1.9", ".1.3.6.1.4.1.99999.2.1.1.2 = INTEGER: 20\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.1.3", ".1.3.6.1.4.1.99999.2.1.2.1 = INTEGER: 0\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.1.4294967295", ".1.3.6.1.4.1.99999.2.1.2.1 = INTEGER: 0\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.2.0", ".1.3.6.1.4.1.99999.2.1.2.1 = INTEGER: 0\n"},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.3.3", ".1.3.6.1.6.3.1.1.6.1.0 = INTEGER: "},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.1.4", ".1.3.6.1.6.3.1.1.6.1.0 = INTEGER: "},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.2.2", ".1.3.6.1.6.3.1.1.6.1.0 = INTEGER: "},
      {"snmpgetnext", ".1.3.6.1.4.1.99999.1.3.0", ".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10\n"},
      {"snmpbulkget", "-Cn1 -Cr2 .1.3.6.1.4.1.99999.2.1.1.1 .1.3.6.1.4.1.99999.2.1.3.1", ".1.3.6.1.4.1.99999.2.1.1.2 = INTEGER: 20\n.1.3.6.1.4.1.99999.2.1.3.2 = INTEGER: 0\n.1.3.6.1.4.1.99999.2.1.3.3 = INTEGER: 0\n"},
      {"snmpbulkwalk", ".1.3.6.1.4.1.99999.2", ".1.3.6.1.4.1.99999.2.1.1.1 = INTEGER: 10\n.1.3.6.1.4.1.99999.2.1.1.2 = INTEGER: 20\n.1.3.6.1.4.1.99999.2.1.1.3 = INTEGER: 30\n.1.3.6.1.4.1.99999.2.1.2.1 = INTEGER: 0\n.1.3.6.1.4.1.99999.2.1.2.2 = INTEGER: 0\n.1.3.6.1.4.1.99999.2.1.2.3 = INTEGER: 0\n.1.3.6.1.4.1.99999.2.1.3.1 = INTEGER: 0\n.1.3.6.1.4.1.99999.2.1.3.2 = INTEGER: 0\n.1.3.6.1.4.1.99999.2.1.3.3 = INTEGER: 0\n"},
  };
  const std::string beyond = ".1.3.6.1.6.3.1.1.6.1.0 = INTEGER: ";
  for (const auto& c : cases) {
    std::string out = client(c.tool, c.args);
    if (c.answer == beyond)
      EXPECT_EQ(out.substr(0, beyond.size()), beyond) << c.tool << " " << c.args << ": " << out;
    else
      EXPECT_EQ(out, c.answer) << c.tool << " " << c.args;
  }
}

TEST(mib_table, sets_through_the_handler) {
  struct set_case {
    const char* args;
    const char* expect;
  } cases[] = {
      {".1.3.6.1.4.1.99999.2.1.2.2 i 42", "INTEGER: 42"},
      {".1.3.6.1.4.1.99999.2.1.1.2 i 42", "notWritable"},  // the handler refuses column 1
      {".1.3.6.1.4.1.99999.2.1.3.2 i 42", "genError"},  // the commit fails
      {".1.3.6.1.4.1.99999.2.1.2.3 i 5000", "wrongValue"},  // the handler's check
      {".1.3.6.1.4.1.99999.2.1.2.9 i 42", "noCreation"},  // no such row: none is made
      {".1.3.6.1.4.1.99999.2.1.2.0 i 42", "noCreation"},
  };
  for (const auto& c : cases) {
    std::string out = client("snmpset", c.args);
    EXPECT_NE(out.find(c.expect), std::string::npos) << c.args << ": " << out;
  }
  // Taken after the last client call, since the agent needs the mutex to answer.
  zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
  // Index 2 of the accepted SET is values[1]. Row 3 still holds 0 after the refused 5000, and the
  // row count shows that the SETs of indexes 9 and 0 made no row.
  EXPECT_EQ(three_rows.values, (std::vector<int32_t>{0, 42, 0}));
  EXPECT_EQ(three_rows.rows(), 3u);
}

// The bindings of a sent notification after sysUpTime.0, which the
// library puts first.
std::vector<netsnmp_variable_list*> bindings_after_uptime(netsnmp_pdu* pdu) {
  std::vector<netsnmp_variable_list*> out;
  for (auto* v = pdu->variables; v != nullptr; v = v->next_variable) out.push_back(v);
  if (!out.empty()) out.erase(out.begin());
  return out;
}

// Sends three notifications from one trap object. The bindings counted after the uptime are 1, 2
// and 3, the notification's OID included; had a send left its bindings behind, the third would
// carry 4.
TEST(mib_trap, bindings_of_sent_notifications) {
  const oid trap_oid_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
  // Held for the whole test, so the agent thread uses neither sent_traps nor the library
  // meanwhile. send() takes the same mutex again on this thread, so the lock has to be re-entrant.
  zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
  size_t before = sent_traps.size();
  zm::trap t("test", trap_id, OID_LENGTH(trap_id));
  t.send();
  unsigned char bits = 0x01;
  t.add_bits_var(var_oid, OID_LENGTH(var_oid), &bits, 1);
  t.send();
  // Read as a signed byte, 200 would turn into -56; the check below expects 200.
  t.add_integer_var(var_oid, OID_LENGTH(var_oid), static_cast<unsigned char>(200));
  // A value wider than 32 bits: the counter keeps the low half, so 5 is sent.
  t.add_counter_var(var_oid, OID_LENGTH(var_oid), 0x1'0000'0005ul);
  t.send();
  ASSERT_EQ(sent_traps.size(), before + 3);

  auto empty = bindings_after_uptime(sent_traps[before]);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(snmp_oid_compare(empty[0]->name, empty[0]->name_length, trap_oid_oid, OID_LENGTH(trap_oid_oid)), 0);
  EXPECT_EQ(snmp_oid_compare(empty[0]->val.objid, empty[0]->val_len / sizeof(oid), trap_id, OID_LENGTH(trap_id)), 0);

  auto with_bits = bindings_after_uptime(sent_traps[before + 1]);
  ASSERT_EQ(with_bits.size(), 2u);
  EXPECT_EQ(with_bits[1]->type, ASN_OCTET_STR);
  ASSERT_EQ(with_bits[1]->val_len, 1u);
  // The lowest bit of the caller's byte, 0x01, is the top bit of the octet sent.
  EXPECT_EQ(with_bits[1]->val.string[0], 0x80);

  auto numbers = bindings_after_uptime(sent_traps[before + 2]);
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[1]->type, ASN_INTEGER);
  EXPECT_EQ(*numbers[1]->val.integer, 200);
  EXPECT_EQ(numbers[2]->type, ASN_COUNTER);
  EXPECT_EQ(*numbers[2]->val.integer, 5);
  EXPECT_EQ(t.variables(), nullptr);
}

TEST(mib_trap, without_an_oid_nothing_is_sent_and_the_bindings_stay) {
  zlb::os::mutex_guard hold(zlb::snmp::library_mutex());
  size_t before = sent_traps.size();
  // Has no OID, so send() returns before it touches the list; the binding stays, and the trap's
  // destructor frees it.
  zm::trap t;
  t.add_integer_var(var_oid, OID_LENGTH(var_oid), 5l);
  t.send();
  EXPECT_EQ(sent_traps.size(), before);
  EXPECT_NE(t.variables(), nullptr);
}

TEST(mib_bits, bit_order_reversed_in_each_byte) {
  // 0x12 has bits 1 and 4 set; they move to bits 6 and 3, which gives 0x48. 0x00 and 0xff are
  // their own mirror images.
  struct {
    unsigned char in, out;
  } cases[] = {{0x01, 0x80}, {0x80, 0x01}, {0x03, 0xc0}, {0x00, 0x00}, {0xff, 0xff}, {0x12, 0x48}};
  for (auto c : cases) EXPECT_EQ(zm::bit_swap(c.in), c.out) << int(c.in);
}

TEST(mib_registry, objects_ordered_by_name) {
  std::vector<std::string> names;
  for (auto* s : zm::scalars()) names.push_back(s->get_name());
  // The agent registered "writable" first; the order found here comes from the name comparison of
  // the sets.
  EXPECT_EQ(names, (std::vector<std::string>{"read-only", "text", "writable"}));
  names.clear();
  for (auto* t : zm::tables()) names.push_back(t->get_name());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "rows"}));
}

}  // namespace
