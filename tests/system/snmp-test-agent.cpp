// An SNMP agent of the system tests and the benchmark: the daemon's SNMP
// service with a registry from the command line, on UDP 161 of the
// namespace it runs in.
//   zt-snmp-test-agent [-c COMMUNITY] [-u USER PASS PRIV_PASS] [-n OBJECTS]
// -c makes a read-only community (SNMPv1/v2c on), -u a read-only SHA/AES
// user, -n that many integer scalars under .1.3.6.1.4.1.99999.1.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "monitor/snmp/service.h"
#include "zlb/snmp/templates.h"

namespace zs = zt::qnv::snmp;
namespace zm = zlb::snmp::mib;
namespace v3 = zt::qnv::snmp::v3auth;

namespace {

using integer_scalar = zm::scalar<int, ASN_INTEGER, true, zm::handler<int>>;

class test_tree : public zs::MibVariables {
 public:
  explicit test_tree(unsigned count) : values_(count) {
    for (unsigned i = 0; i < count; ++i) {
      values_[i] = static_cast<int>(i);
      oid id[] = {1, 3, 6, 1, 4, 1, 99999, 1, i + 1};
      objects_.push_back(std::make_unique<integer_scalar>(values_[i], "test", id, OID_LENGTH(id), true));
    }
  }

 private:
  std::vector<int> values_;
  std::vector<std::unique_ptr<integer_scalar>> objects_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string community;
  std::vector<std::vector<std::string>> users;
  unsigned objects = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      community = argv[++i];
    } else if (std::strcmp(argv[i], "-u") == 0 && i + 3 < argc) {
      users.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      objects = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [-c COMMUNITY] [-u USER PASS PRIV_PASS] [-n OBJECTS]\n", argv[0]);
      return 2;
    }
  }
  zs::Service service(zs::Identity{"Test Agent", "1.3.6.1.4.1.99911.1.5"});
  service.SetMibFactory([objects] { return std::make_unique<test_tree>(objects); });
  if (!community.empty()) {
    service.V12cEnabled(true);
    service.PublicCommunity(service.AddCommunity(community, false));
  }
  if (!service.Start()) {
    std::printf("SNMP failed to start\n");
    return 1;
  }
  for (const auto& u : users) service.AddUser(u[0], false, v3::AUTH_SHA, u[1], v3::PRIV_AES, u[2]);
  service.ReconfigureAgent();
  std::printf("agent ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
