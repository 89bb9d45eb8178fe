// The cellular area of the pages ("wls-3g" of "qnvGet"/"qnvSet"): the
// module's status and settings, the packet session's keys under "ppp", the
// call pipe's under "csd" and the SMS settings under "sms". argv[0] is the area's name, argv[1] its key;
// every handler answers through the request and returns true. Changes stay
// in memory until the pages commit the configuration.
#pragma once

#include "hardware/factory-config.h"
#include "zlb/web/request.h"

namespace zt::qnv::events {
class EventHub;
}

namespace zt::qnv::WlsCommon::SMS {
class Service;

// argv[1] is "sms", argv[2] the item.
bool wls_sms_get_handler(zlb::web::request& request, Service& service, int argc, char const** argv);
bool wls_sms_set_handler(zlb::web::request& request, Service& service, int argc, char const** argv);
namespace csd {
class data_pipe;
}

// argv[1] is "csd", argv[2] the property.
bool wls_csd_get_handler(zlb::web::request& request, csd::data_pipe& pipe, int argc, char const** argv);
bool wls_csd_set_handler(zlb::web::request& request, csd::data_pipe& pipe, int argc, char const** argv);

// Whether a "qnvGet" of these words takes a new list entry ("add").
bool wls_sms_get_changes(int argc, char const** argv);
}  // namespace zt::qnv::WlsCommon::SMS

namespace zt::qnv::wls_3g {

class manager;
namespace ppp {
class manager;
}

bool wls_get_handler(zlb::web::request& request, manager& m, FactoryConfig::Parser const& factory, int argc,
                     char const** argv);
// The caller has checked the write permission.
bool wls_set_handler(zlb::web::request& request, int argc, char const** argv, ::zt::qnv::events::EventHub& hub, manager& m);

// argv[1] is "ppp", argv[2] the property.
bool wls_ppp_get_handler(zlb::web::request& request, ppp::manager& session, int argc, char const** argv);
bool wls_ppp_set_handler(zlb::web::request& request, int argc, char const** argv, manager& m,
                         ppp::manager& session);

namespace csd {
class data_pipe;
}

// argv[1] is "csd", argv[2] the property.
bool wls_csd_get_handler(zlb::web::request& request, csd::data_pipe& pipe, int argc, char const** argv);
bool wls_csd_set_handler(zlb::web::request& request, csd::data_pipe& pipe, int argc, char const** argv);

// Whether a "qnvGet" of the area changes the unit (a new profile or list
// entry): such reads need the write permission.
bool wls_get_needs_write(int argc, char const** argv);

}  // namespace zt::qnv::wls_3g
