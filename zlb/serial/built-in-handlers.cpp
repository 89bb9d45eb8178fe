// The built-in handlers by number. The serial server's handlers join these
// switches as they are built; until then a port offers none of them.
#include "zlb/serial/built-in-handlers.h"

namespace zlb::serial {

std::unique_ptr<serial_handler> make_serial_handler(int number, zlb::configs::agent&, std::string const&,
                                                    zlb::os::mutex&, zlb::buffers::pool&) {
  switch (number) {
    default:
      return nullptr;
  }
}

std::unique_ptr<filter_handler> make_filter(int number, zlb::configs::agent&, std::string const&,
                                            zlb::buffers::pool&) {
  switch (number) {
    default:
      return nullptr;
  }
}

std::unique_ptr<network_handler> make_network_handler(int number, zlb::configs::agent&, std::string const&,
                                                      zlb::buffers::pool&, zlb::os::mutex&, int) {
  switch (number) {
    default:
      return nullptr;
  }
}

}  // namespace zlb::serial
