// A shell command bound to a member function of the component that offers it.
#pragma once

#include "zlb/command/item.h"

namespace zlb::command {

template <typename T>
class item_handler : public item {
 public:
  using handler_type = void (T::*)(std::ostream&, shell&, int, char**);

  item_handler(std::string const& label, T& object, handler_type handler, zlb::acl::acl* acl)
      : item(label, acl), object_(object), handler_(handler) {}

  void invoke(std::ostream& out, shell& sh, int argc, char** argv) override {
    if (handler_ != nullptr) (object_.*handler_)(out, sh, argc, argv);
  }

 private:
  T& object_;
  handler_type handler_;
};

}  // namespace zlb::command
