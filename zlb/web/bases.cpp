// The CGI base leaves the server's set when it goes.
#include "zlb/web/bases.h"

#include "zlb/web/server.h"

namespace zlb::web {

cgi_base::~cgi_base() { server_.erase(*this); }

}  // namespace zlb::web
