// The page functions every page may call: request variables read, tested,
// set and deleted; numbers mapped to texts; bit and string operations;
// other pages included; and form controls (selection lists, check boxes,
// text boxes, text areas) that a user who may not write sees as plain text.
//
// Controls carry data, not markup: every value, option key and option text
// is encoded (strict_process) before it goes into the page; names and the
// attribute arguments come from the page itself and stay as given.
#pragma once

#include <memory>
#include <string>

#include "zlb/web/bases.h"

namespace zlb::web {

// Every byte but letters, digits, '&', '#' and ';' as "&#N;" (N its value),
// in place.
void strict_process(std::string& text);

class var_asp {
 public:
  var_asp() = default;
  var_asp(var_asp const&) = delete;
  var_asp& operator=(var_asp const&) = delete;

  // Makes the sixteen functions and registers them, "varCheck" first.
  void insert(server& s);

  bool var_check_handler(request& req, int argc, char const** argv);
  bool var_get_handler(request& req, int argc, char const** argv);
  bool var_set_handler(request& req, int argc, char const** argv);
  bool var_delete_handler(request& req, int argc, char const** argv);
  bool var_enum_handler(request& req, int argc, char const** argv);
  bool var_selector_handler(request& req, int argc, char const** argv);
  bool sec_selector_handler(request& req, int argc, char const** argv);
  bool text_selector_handler(request& req, int argc, char const** argv);
  bool sec_checkbox_handler(request& req, int argc, char const** argv);
  bool sec_textbox_handler(request& req, int argc, char const** argv);
  bool sec_textarea_handler(request& req, int argc, char const** argv);
  bool var_logic_handler(request& req, int argc, char const** argv);
  bool var_system_handler(request& req, int argc, char const** argv);
  // False when the included page fails, which fails the script.
  bool var_include_handler(request& req, int argc, char const** argv);
  bool var_lib_handler(request& req, int argc, char const** argv);
  bool var_delim_handler(request& req, int argc, char const** argv);

 private:
  static constexpr int FUNCTIONS = 16;
  std::unique_ptr<asp<var_asp>> functions_[FUNCTIONS];
};

}  // namespace zlb::web
