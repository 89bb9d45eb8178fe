// The concrete MIB objects: a scalar bound to one application variable
// through a value handler, the default handler for 4-byte integers and
// enumerations, and a table served by an application table handler.
#pragma once

#include <climits>
#include <cstdint>
#include <type_traits>

#include "zlb/snmp/mib.h"

namespace zlb::snmp::mib {

// Reads an integer value as the library holds it (a long); false for any
// other length or a value outside 32 bits.
inline bool library_integer(void const* data, unsigned length, int32_t& out) {
  // The length must be exactly that of a long, so where long is 8 bytes a plain 4-byte integer is
  // refused, not widened. Neither refusal touches out.
  if (data == nullptr || length != sizeof(long)) return false;
  long v = *static_cast<long const*>(data);
  // Refuses instead of truncating: where long is 8 bytes, 2147483648 fails here, while the cast
  // below would turn it into -2147483648.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The default value handler: a 4-byte integer or enumeration.
template <class T>
class handler {
  // data() hands out the variable's raw bytes and mib_set() stores an int32_t, so both depend on
  // this width.
  static_assert(sizeof(T) == 4, "the default handler binds 4-byte values");

 public:
  // Keeps a reference, not a copy: the variable must outlive the handler.
  explicit handler(T& variable) : variable_(variable) {}

  bool mib_set(void const* data, unsigned length) {
    // A const variable can still be served for reading. The branch is chosen at compile time,
    // because the assignment below would not compile for a const T.
    if constexpr (std::is_const_v<T>) {
      return false;
    } else {
      int32_t v = 0;
      // A refused value leaves the variable as it was.
      if (!library_integer(data, length, v)) return false;
      variable_ = static_cast<T>(v);
      return true;
    }
  }
  // Points into the live variable, so the bytes are in host order and change with it.
  unsigned char const* data() const { return reinterpret_cast<unsigned char const*>(&variable_); }
  unsigned length() const { return sizeof(T); }

 private:
  T& variable_;
};

namespace detail {
// Tells at compile time whether H can be written: the specialisation below is picked only if
// calling mib_set(pointer, unsigned) on an H compiles. The default handler counts as writable even
// for a const T and refuses at run time instead.
template <class H, class = void>
struct has_mib_set : std::false_type {};
template <class H>
struct has_mib_set<H, std::void_t<decltype(std::declval<H&>().mib_set(nullptr, 0u))>> : std::true_type {};
}  // namespace detail

// H is built from the variable and must offer data() and length(); mib_set() is optional, and
// without it every write is refused. asn tags the value in replies.
template <class T, unsigned char asn, bool B, class H>
class scalar : public scalar_base {
 public:
  scalar(T& variable, char const* name, unsigned long const* oid, unsigned oid_length, bool read_only)
      : scalar_base(name, oid, oid_length, asn, read_only), handler_(variable) {}

  bool get(unsigned char const*& data, unsigned& length) override {
    data = handler_.data();
    length = handler_.length();
    return true;
  }
  int get(netsnmp_agent_request_info*, netsnmp_request_info* request) override {
    // The value first: a handler that reads its owner learns the length then.
    unsigned char const* data = handler_.data();
    return snmp_set_var_typed_value(request->requestvb, asn, data, handler_.length());
  }
  // The direct way to write, outside a request; it obeys the same read-only flag and handler as
  // set_action().
  bool set(void const* data, unsigned length) override {
    if (read_only_) return false;
    return handler_set(data, length);
  }
  // The reserve steps look only at the read-only flag. The value itself is first examined in
  // set_action(), by the handler.
  int set_reserve1(netsnmp_agent_request_info*, netsnmp_request_info*) override { return refusal(); }
  int set_reserve2(netsnmp_agent_request_info*, netsnmp_request_info*) override { return refusal(); }
  int set_free(netsnmp_agent_request_info*, netsnmp_request_info*) override { return refusal(); }
  int set_commit(netsnmp_agent_request_info*, netsnmp_request_info*) override { return refusal(); }
  int set_undo(netsnmp_agent_request_info*, netsnmp_request_info*) override { return refusal(); }
  int set_action(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) override {
    if (read_only_) return SNMP_ERR_NOTWRITABLE;
    variable_list* var = request->requestvb;
    // val.string is the library's generic pointer to the value. For an integer it addresses a long
    // and val_len is sizeof(long), which is the form library_integer() accepts. A refused value is
    // recorded on the request, and the function still returns no error.
    if (!handler_set(var->val.string, static_cast<unsigned>(var->val_len)))
      netsnmp_set_request_error(reqinfo, request, SNMP_ERR_NOTWRITABLE);
    return SNMP_ERR_NOERROR;
  }

 private:
  int refusal() const { return read_only_ ? SNMP_ERR_NOTWRITABLE : SNMP_ERR_NOERROR; }
  bool handler_set(void const* data, unsigned length) {
    // Has to be a compile-time test: with a plain if, an H without mib_set() would fail to
    // compile.
    if constexpr (detail::has_mib_set<H>::value)
      return handler_.mib_set(data, length);
    else
      return false;
  }

  H handler_;
};

// Adapts an application handler to the calls of table_base. The handler is held by reference, so
// it must outlive the table.
template <class H>
class table : public table_base {
 public:
  table(H& handler, char const* name, unsigned long const* oid, unsigned oid_length, int index_type,
        int min_column, int max_column, bool read_only)
      : table_base(name, oid, oid_length, static_cast<unsigned char>(index_type), min_column, max_column,
                   read_only),
        handler_(handler) {}

  using table_base::get_column;
  using table_base::get_first_data_point;
  using table_base::get_next_data_point;

  // Asked of the handler on each call, not cached, so a handler that overrides its counts may
  // change them.
  unsigned columns() override { return handler_.columns(); }
  unsigned rows() override { return handler_.rows(); }
  bool get_column(unsigned row, unsigned column, unsigned char& type, unsigned char const*& data,
                  unsigned& length) override {
    return handler_.get_column(row, column, type, data, length);
  }
  // Writes and commits in one go, outside the request steps; a refused mib_set() means no commit.
  bool set_column(unsigned row, unsigned column, void const* data, unsigned length) override {
    return handler_.mib_set(row, column, data, length) && handler_.mib_commit(row, column);
  }
  bool get_first_data_point(unsigned& row, unsigned char const*& index, unsigned& length) override {
    return handler_.get_first_data_point(row, index, length);
  }
  bool get_next_data_point(unsigned& row, unsigned char const*& index, unsigned& length) override {
    return handler_.get_next_data_point(row, index, length);
  }
  // A cell that does not exist, a value of another type than the cell's or
  // one the handler does not take is refused before any write.
  int set_reserve1(unsigned row, unsigned column, variable_list* var) override {
    unsigned char type = 0;
    unsigned char const* data = nullptr;
    unsigned length = 0;
    // The read serves as a test of existence and yields the cell's type; the data and length it
    // returns are not used.
    if (!handler_.get_column(row, column, type, data, length)) return SNMP_ERR_NOTWRITABLE;
    // Must come before mib_check(), which receives only bytes and a length and so cannot tell the
    // type sent. A string sent to an integer cell stops here.
    if (var == nullptr || var->type != type) return SNMP_ERR_WRONGTYPE;
    return handler_.mib_check(row, column, var->val.string, static_cast<unsigned>(var->val_len));
  }
  // All checking is done in set_reserve1() and nothing is allocated there, so this step and
  // set_free() have nothing to do.
  int set_reserve2(unsigned, unsigned, variable_list*) override { return SNMP_ERR_NOERROR; }
  int set_free(unsigned, unsigned, variable_list*) override { return SNMP_ERR_NOERROR; }
  int set_action(unsigned row, unsigned column, netsnmp_agent_request_info* reqinfo,
                 netsnmp_request_info* request) override {
    variable_list* var = request->requestvb;
    // The handler may still refuse here after mib_check() agreed; the error then goes on this
    // request.
    if (!handler_.mib_set(row, column, var->val.string, static_cast<unsigned>(var->val_len)))
      netsnmp_set_request_error(reqinfo, request, SNMP_ERR_NOTWRITABLE);
    return SNMP_ERR_NOERROR;
  }
  int set_commit(unsigned row, unsigned column, variable_list*) override {
    return handler_.mib_commit(row, column) ? SNMP_ERR_NOERROR : SNMP_ERR_GENERR;
  }
  // The handler is not told which cell to restore, so it must itself remember what mib_set()
  // changed.
  int set_undo(unsigned, unsigned, variable_list*) override {
    return handler_.mib_undo() ? SNMP_ERR_NOERROR : SNMP_ERR_GENERR;
  }

 private:
  H& handler_;
};

}  // namespace zlb::snmp::mib
