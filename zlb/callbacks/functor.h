// Typed callbacks: a small value that a component holds and calls without
// knowing the class of the object behind it.
#pragma once

#include <cstring>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace zlb::callbacks {

// The callee and the function to call on it. A member-function pointer is
// kept as its raw bytes (16 on x86-64: the address or table offset and the
// adjustment of the object pointer), so no allocation is ever needed.
class functor_base {
 public:
  using plain_function = void (*)();

  // Room for a member-function pointer of any class.
  static constexpr unsigned int storage_size = sizeof(void (functor_base::*)());

  // Unbound: no callee, no function.
  functor_base() = default;
  // Stores the callee; with a null callee keeps `function`, otherwise copies
  // `size` bytes of the member-function pointer at `member` and zero-fills
  // the rest. Throws std::length_error when `size` exceeds the storage.
  functor_base(void const* callee, plain_function function, void const* member, unsigned int size);

  void const* callee() const { return callee_; }
  plain_function function() const { return storage_.function; }
  // The stored bytes of the member-function pointer.
  void const* member() const { return storage_.member; }

 private:
  void const* callee_ = nullptr;
  union storage {
    alignas(void*) unsigned char member[storage_size];
    plain_function function;
  } storage_{};
};

namespace detail {

// Called through a functor that was never bound.
template <class R, class... P>
R unbound_thunk(functor_base const&, P...) {
  throw std::bad_function_call();
}

}  // namespace detail

// A callback returning R and taking P...; the named forms functor_N and
// functor_N_w_ret below are this template.
template <class R, class... P>
class basic_functor : public functor_base {
 public:
  using thunk_type = R (*)(functor_base const&, P...);

  // Unbound; calling it throws std::bad_function_call.
  basic_functor() = default;
  basic_functor(thunk_type thunk, void const* callee, plain_function function, void const* member,
                unsigned int size)
      : functor_base(callee, function, member, size), thunk_(thunk) {}

  R operator()(P... args) const { return thunk_(*this, std::forward<P>(args)...); }

 private:
  thunk_type thunk_ = &detail::unbound_thunk<R, P...>;
};

// A functor bound to one object of class Callee and one of its member
// functions, of type MemFunc. It adds no fields: the thunk knows the types.
template <class Callee, class MemFunc, class R, class... P>
class basic_member_translator : public basic_functor<R, P...> {
  static_assert(std::is_member_function_pointer_v<MemFunc>, "MemFunc must be a member-function pointer");
  static_assert(sizeof(MemFunc) <= functor_base::storage_size, "member-function pointer too large");

 public:
  basic_member_translator(Callee& object, MemFunc const& function)
      : basic_functor<R, P...>(&thunk, &object, nullptr, &function, sizeof(MemFunc)) {}

  // The sanitizer's type check misreads a call through a member pointer
  // whose adjustment moves to a base subobject, so it is off here alone.
  __attribute__((no_sanitize("vptr"))) static R thunk(functor_base const& f, P... args) {
    MemFunc function;
    std::memcpy(static_cast<void*>(&function), f.member(), sizeof function);
    Callee* object = static_cast<Callee*>(const_cast<void*>(f.callee()));
    if constexpr (std::is_void_v<R>)
      (object->*function)(std::forward<P>(args)...);
    else
      return (object->*function)(std::forward<P>(args)...);
  }
};

// The named forms. The _w_ret forms take the result type last.
using functor_0 = basic_functor<void>;
template <class P1>
using functor_1 = basic_functor<void, P1>;
template <class P1, class P2>
using functor_2 = basic_functor<void, P1, P2>;
template <class P1, class P2, class P3>
using functor_3 = basic_functor<void, P1, P2, P3>;
template <class P1, class P2, class P3, class P4>
using functor_4 = basic_functor<void, P1, P2, P3, P4>;

template <class R>
using functor_0_w_ret = basic_functor<R>;
template <class P1, class R>
using functor_1_w_ret = basic_functor<R, P1>;
template <class P1, class P2, class R>
using functor_2_w_ret = basic_functor<R, P1, P2>;
template <class P1, class P2, class P3, class R>
using functor_3_w_ret = basic_functor<R, P1, P2, P3>;
template <class P1, class P2, class P3, class P4, class R>
using functor_4_w_ret = basic_functor<R, P1, P2, P3, P4>;

template <class Callee, class MemFunc>
using member_translator_0 = basic_member_translator<Callee, MemFunc, void>;
template <class P1, class Callee, class MemFunc>
using member_translator_1 = basic_member_translator<Callee, MemFunc, void, P1>;
template <class P1, class P2, class Callee, class MemFunc>
using member_translator_2 = basic_member_translator<Callee, MemFunc, void, P1, P2>;
template <class P1, class P2, class P3, class Callee, class MemFunc>
using member_translator_3 = basic_member_translator<Callee, MemFunc, void, P1, P2, P3>;
template <class P1, class P2, class P3, class P4, class Callee, class MemFunc>
using member_translator_4 = basic_member_translator<Callee, MemFunc, void, P1, P2, P3, P4>;

template <class R, class Callee, class MemFunc>
using member_translator_0_w_ret = basic_member_translator<Callee, MemFunc, R>;
template <class P1, class R, class Callee, class MemFunc>
using member_translator_1_w_ret = basic_member_translator<Callee, MemFunc, R, P1>;
template <class P1, class P2, class R, class Callee, class MemFunc>
using member_translator_2_w_ret = basic_member_translator<Callee, MemFunc, R, P1, P2>;
template <class P1, class P2, class P3, class R, class Callee, class MemFunc>
using member_translator_3_w_ret = basic_member_translator<Callee, MemFunc, R, P1, P2, P3>;
template <class P1, class P2, class P3, class P4, class R, class Callee, class MemFunc>
using member_translator_4_w_ret = basic_member_translator<Callee, MemFunc, R, P1, P2, P3, P4>;

// Builds the translator that fills a functor of the type `which` points to
// with `object` and `function` (a member function of the object's class or
// of one of its bases). `which` only chooses the type:
//   handler = zlb::callbacks::make(&handler, *this, &manager::on_data);
template <class R, class... P, class Callee, class MemFunc>
basic_member_translator<Callee, MemFunc, R, P...> make(basic_functor<R, P...>* which, Callee& object,
                                                       MemFunc const& function) {
  (void)which;
  return basic_member_translator<Callee, MemFunc, R, P...>(object, function);
}

}  // namespace zlb::callbacks
