// Requests that change the unit. Only a POST changes anything; a GET only
// reads, whatever its query holds. A POST is taken from a script (curl sends
// neither Origin nor Referer) or from one of the unit's own pages: its Origin,
// or without one its Referer, must name the host and port the request was
// sent to. A browser showing another site's page sends that site (or "null")
// and is refused, so a page elsewhere never reconfigures the unit through an
// operator's login.
#pragma once

#include "zlb/web/request.h"

struct websRec;

namespace zlb::web {

// Why a request may not change the unit.
enum class change_refusal {
  none,
  not_post,    // a GET (or HEAD): 405
  other_site,  // a POST sent by another site's page: 403
};

// Whether a page at origin (else referer; null when the header is absent)
// sent a request to host ("name[:port]"); secure: the request came over
// HTTPS, whose port a bare host means.
bool same_origin(char const* host, char const* origin, char const* referer, bool secure);

// The engine's request: its method, then its own header lines (never form
// fields of the same names).
change_refusal change_refused(websRec* wp);
inline change_refusal change_refused(request& r) { return change_refused(r.engine_request()); }

// 405 or 403; the short text an ASP function answers instead of its value;
// the message of the error page.
int refusal_status(change_refusal why);
char const* refusal_result(change_refusal why);
char const* refusal_message(change_refusal why);

// The one log line of a refusal: "WEB: " what " refused: " and why, with
// the sending page's origin as outside text.
void log_refusal(websRec* wp, char const* what, change_refusal why);

// For the access control in front of every handler: a POST of another
// site's page is answered 403 and logged; true when it was.
bool refuse_other_site_post(websRec* wp);

}  // namespace zlb::web
