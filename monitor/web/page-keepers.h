// What a page area keeps before a page first changes it (page-changes.h):
// how to put the area back when a change of the page is refused.
#pragma once

#include "zlb/web/page-changes.h"

namespace zt::qnv {
class arena;
}

namespace zt::qnv::web {

// Keeps the area for the page unless it is kept already; an area that
// holds nothing to put back, or one unknown, keeps nothing.
void keep_area(arena& a, zlb::web::page_changes& page, char const* area);
// Whether the area is one this knows (every area of "qnvSet" is).
bool has_keeper(char const* area);

}  // namespace zt::qnv::web
