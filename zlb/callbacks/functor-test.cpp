// Binding objects and member functions into callbacks and calling them.
#include "zlb/callbacks/functor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zlb::callbacks;

// Binds small recording classes into functors with make() and checks which member ran, on which
// object and with which arguments. The handlers log their calls as text, while the second base
// keeps a number, so a call that lands on the wrong part of an object shows. The later tests look
// at the stored bytes, the size limit and the unbound state.
struct handler_base {
  virtual ~handler_base() = default;
  virtual int status(int code) { return code; }
  std::vector<std::string> calls;
};

struct handler : handler_base {
  int status(int code) override {
    calls.push_back("status " + std::to_string(code));
    // The changed sign tells this override from the base, which returns the code as it is.
    return -code;
  }
  void tick() { calls.push_back("tick"); }
  void sms(std::string& sender, std::string& text) {
    calls.push_back(sender + ":" + text);
    text = "reply to " + sender;
  }
  bool crob(int index, std::string const& op, bool select) {
    calls.push_back(std::to_string(index) + op + (select ? "s" : "o"));
    return index >= 0;
  }
  void four(int a, int b, int c, int d) { calls.push_back(std::to_string(a + b + c + d)); }
  int peek() const { return 7; }
};

// The member of the second base sits at a non-zero offset in the derived
// object, so its pointer carries an adjustment in its second eight bytes.
struct counter {
  long count = 0;
  virtual ~counter() = default;
  virtual void bump(long by) { count += by; }
};
struct combined : handler, counter {
  // Ten times the base's step, so the total shows which version ran.
  void bump(long by) override { count += 10 * by; }
};

TEST(Callbacks, VirtualMemberCallsTheOverrideOfTheDynamicClass) {
  handler h;
  handler_base& as_base = h;
  functor_1_w_ret<int, int> f;
  // The translator is cut down to the functor type on assignment; it adds no fields, so nothing is
  // lost.
  f = make(&f, as_base, &handler_base::status);
  EXPECT_EQ(f(1), -1);
  EXPECT_EQ(f(-1), 1);  // the handler's result comes back unchanged
  ASSERT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.calls[0], "status 1");
}

TEST(Callbacks, CopiesCallTheSameObjectAndMember) {
  handler a, b;
  // The pointer only selects the functor type and is never read, so null will do.
  functor_0 f = make(static_cast<functor_0*>(nullptr), a, &handler::tick);
  functor_0 copy = f;
  copy();
  // Rebinding f leaves the copy on a, because a functor holds its callee and member by value. So a
  // ticks twice and b once.
  f = make(&f, b, &handler::tick);
  f();
  copy();
  EXPECT_EQ(a.calls, (std::vector<std::string>{"tick", "tick"}));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"tick"}));
}

TEST(Callbacks, MemberOfSecondBaseKeepsItsObjectAdjustment) {
  combined c;
  functor_1<long> f;
  // Here the object pointer already points at the second base; the override adds 10 * 2 = 20.
  f = make(&f, static_cast<counter&>(c), &counter::bump);
  f(2);
  EXPECT_EQ(c.count, 20);

  // The same member reached through the derived class.
  void (combined::*through_derived)(long) = &counter::bump;
  // Now the pointer is to the whole object, and the adjustment inside the member pointer must lead
  // to the second base. The total becomes 20 + 10 = 30.
  f = make(&f, c, through_derived);
  f(1);
  EXPECT_EQ(c.count, 30);
  EXPECT_TRUE(c.calls.empty());

  handler_base& first = c;
  functor_1_w_ret<int, int> g;
  g = make(&g, first, &handler_base::status);
  EXPECT_EQ(g(5), -5);
}

TEST(Callbacks, ArgumentsOfEveryArityReachTheMember) {
  handler h;
  functor_2<std::string&, std::string&> sms;
  sms = make(&sms, h, &handler::sms);
  std::string sender = "+4412345", text = "status";
  sms(sender, text);
  EXPECT_EQ(text, "reply to +4412345");  // references reach the member as references

  functor_3_w_ret<int, std::string const&, bool, bool> crob;
  crob = make(&crob, h, &handler::crob);
  EXPECT_TRUE(crob(3, "latch", true));
  EXPECT_FALSE(crob(-1, "pulse", false));

  functor_4<int, int, int, int> four;
  four = make(&four, h, &handler::four);
  four(1, 2, 3, 4);

  EXPECT_EQ(h.calls, (std::vector<std::string>{"+4412345:status", "3latchs", "-1pulseo", "10"}));

  // The callee type is deduced as const, so only const members can be bound through it.
  handler const& ch = h;
  functor_0_w_ret<int> peek;
  peek = make(&peek, ch, &handler::peek);
  EXPECT_EQ(peek(), 7);
}

TEST(Callbacks, TheFunctorIsASmallValueWithTheWholeMemberPointer) {
  static_assert(functor_base::storage_size == sizeof(void (combined::*)(long)));
  static_assert(sizeof(void (combined::*)(long)) == 16);
  // One pointer is the callee and the other the thunk.
  static_assert(sizeof(functor_1<long>) == sizeof(void*) * 2 + functor_base::storage_size);

  int callee = 0;
  unsigned char bytes[4] = {1, 2, 3, 4};
  // The non-null callee selects the byte copy; the null callee further down selects the plain
  // function.
  functor_base stored(&callee, nullptr, bytes, sizeof bytes);
  unsigned char expect[functor_base::storage_size] = {1, 2, 3, 4};  // rest zero
  EXPECT_EQ(std::memcmp(stored.member(), expect, sizeof expect), 0);
  EXPECT_EQ(stored.callee(), &callee);

  // Static, so that the lambda needs no capture and converts to a plain function pointer.
  static int plain_calls = 0;
  functor_base plain(nullptr, [] { ++plain_calls; }, nullptr, 0);
  plain.function()();
  EXPECT_EQ(plain_calls, 1);

  // One byte over the limit; the size is checked only when there is a callee.
  EXPECT_THROW(functor_base(&callee, nullptr, bytes, functor_base::storage_size + 1), std::length_error);
}

TEST(Callbacks, CallingAnUnboundFunctorThrows) {
  // A default functor holds a thunk that throws, so the call needs no null check.
  functor_0 f;
  EXPECT_THROW(f(), std::bad_function_call);
  functor_1_w_ret<int, int> g;
  EXPECT_THROW(g(1), std::bad_function_call);
}

}  // namespace
