// MIB objects bound to the SNMP agent library: scalars over one variable,
// tables served row by row by an application handler, and notifications
// built from variable bindings. Objects register themselves when they are
// made; the library's request callbacks become virtual calls on them.
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <set>

#include "zlb/os/mutex.h"

namespace zlb::snmp {

// The one lock over the library: every call into it (the agent thread's
// work, the serving pass, notifications sent from other threads) holds it.
zlb::os::mutex& library_mutex();

namespace mib {

class scalar_base {
 public:
  scalar_base(char const* name, unsigned long const* oid, unsigned oid_length, unsigned char asn_type,
              bool read_only);
  virtual ~scalar_base();
  scalar_base(const scalar_base&) = delete;
  scalar_base& operator=(const scalar_base&) = delete;

  virtual bool get(unsigned char const*& data, unsigned& length) = 0;
  virtual bool set(void const* data, unsigned length) = 0;
  virtual int get(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) = 0;
  virtual int set_reserve1(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) = 0;
  virtual int set_reserve2(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) = 0;
  virtual int set_free(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) = 0;
  virtual int set_action(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) = 0;
  virtual int set_commit(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) = 0;
  virtual int set_undo(netsnmp_agent_request_info* reqinfo, netsnmp_request_info* request) = 0;

  char const* get_name() const;
  bool read_only() const { return read_only_; }
  unsigned char asn_type() const { return asn_type_; }
  bool registered() const { return registration_ != nullptr; }

 protected:
  bool read_only_;
  unsigned char asn_type_;
  netsnmp_handler_registration* registration_ = nullptr;
};

class table_base {
 public:
  table_base(char const* name, unsigned long const* oid, unsigned oid_length, unsigned char index_type,
             int min_column, int max_column, bool read_only);
  virtual ~table_base();
  table_base(const table_base&) = delete;
  table_base& operator=(const table_base&) = delete;

  virtual unsigned columns() = 0;
  virtual unsigned rows() = 0;
  virtual bool get_column(unsigned row, unsigned column, unsigned char& type, unsigned char const*& data,
                          unsigned& length) = 0;
  virtual bool set_column(unsigned row, unsigned column, void const* data, unsigned length) = 0;
  virtual bool get_first_data_point(unsigned& row, unsigned char const*& index, unsigned& length) = 0;
  virtual bool get_next_data_point(unsigned& row, unsigned char const*& index, unsigned& length) = 0;
  virtual int set_reserve1(unsigned row, unsigned column, variable_list* var) = 0;
  virtual int set_reserve2(unsigned row, unsigned column, variable_list* var) = 0;
  virtual int set_free(unsigned row, unsigned column, variable_list* var) = 0;
  virtual int set_action(unsigned row, unsigned column, netsnmp_agent_request_info* reqinfo,
                         netsnmp_request_info* request) = 0;
  virtual int set_commit(unsigned row, unsigned column, variable_list* var) = 0;
  virtual int set_undo(unsigned row, unsigned column, variable_list* var) = 0;

  virtual variable_list* get_first_data_point(unsigned& row, variable_list* index);
  virtual variable_list* get_next_data_point(unsigned& row, variable_list* index);
  virtual int get_column(unsigned row, unsigned column, variable_list* var);

  char const* get_name() const;
  bool registered() const { return registration_ != nullptr; }

  // A GET or GETNEXT of one request in a table with one integer index,
  // answered from the rows as they are now: the cell, or for GET the
  // exception (no such object, no such instance); a GETNEXT past the last
  // cell leaves the request for what follows the table.
  int read_cell(netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                netsnmp_request_info* request);

 protected:
  netsnmp_handler_registration* registration_ = nullptr;

 private:
  // The row whose index is value; false when there is none.
  bool find_row(oid value, unsigned& row);
  // The first cell after name (or at it, when inclusive): column and row.
  bool next_cell(oid const* root, size_t root_length, oid const* name, size_t length, bool inclusive,
                 unsigned& column, unsigned& row, oid& index);

  int min_column_ = 0;
  int max_column_ = 0;
};

// The base of every application table: rows numbered from 0, the table's
// one index row + 1 as a 4-byte integer.
class table_handler {
 public:
  table_handler(unsigned, unsigned columns, unsigned rows) : columns_(columns), rows_(rows) {}
  virtual ~table_handler() = default;

  virtual bool get_first_data_point(unsigned& row, unsigned char const*& index, unsigned& length);
  virtual bool get_next_data_point(unsigned& row, unsigned char const*& index, unsigned& length);
  virtual bool get_column(unsigned row, unsigned column, unsigned char& type, unsigned char const*& data,
                          unsigned& length) = 0;
  // Whether a SET of that value may go ahead, before anything is written:
  // 0, or the SNMP error the request answers (notWritable, wrongValue).
  // The value arrives as the library holds it (a long for integers).
  virtual int mib_check(unsigned row, unsigned column, void const* data, unsigned length);
  virtual bool mib_set(unsigned row, unsigned column, void const* data, unsigned length);
  virtual bool mib_commit(unsigned row, unsigned column);
  virtual bool mib_undo();
  virtual unsigned columns() const { return columns_; }
  virtual unsigned rows() const { return rows_; }

 protected:
  unsigned columns_;
  unsigned rows_;
  uint32_t index_value_ = 0;

 private:
  unsigned walk_rows_ = 0;  // the row count at the start of the walk
};

class trap {
 public:
  trap() = default;
  trap(char const* name, unsigned long const* oid, unsigned oid_length);
  virtual ~trap();
  trap(const trap&) = delete;
  trap& operator=(const trap&) = delete;

  void set(char const* name, unsigned long const* oid, unsigned oid_length);
  void add_var_value(unsigned long const* oid, unsigned oid_length, unsigned char type, void const* value,
                     unsigned length);
  void add_integer_var(unsigned long const* oid, unsigned oid_length, char v);
  void add_integer_var(unsigned long const* oid, unsigned oid_length, unsigned char v);
  void add_integer_var(unsigned long const* oid, unsigned oid_length, long v);
  void add_integer_var(unsigned long const* oid, unsigned oid_length, unsigned long v);
  void add_counter_var(unsigned long const* oid, unsigned oid_length, long v);
  void add_counter_var(unsigned long const* oid, unsigned oid_length, unsigned long v);
  void add_bits_var(unsigned long const* oid, unsigned oid_length, void const* bits, int length);
  // Sends through the agent under the library lock and empties the list.
  void send();

  variable_list const* variables() const { return vars_; }

 private:
  unsigned long const* oid_ = nullptr;
  unsigned oid_length_ = 0;
  variable_list* vars_ = nullptr;
};

// Bit 0 of each byte becomes bit 7 and so on.
unsigned char bit_swap(unsigned char b);

// The library's callbacks.
int scalar_handler(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                   netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests);
int table_handle_req(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                     netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests);
// Above the iterator of a table with an integer index: GETs and GETNEXTs
// (GETBULKs come as GETNEXTs) are the table's own; SETs go on down.
int table_read_req(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                   netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests);
netsnmp_variable_list* table_first_data_point(void** loop_context, void** data_context,
                                              netsnmp_variable_list* index, netsnmp_iterator_info* iinfo);
netsnmp_variable_list* table_next_data_point(void** loop_context, void** data_context,
                                             netsnmp_variable_list* index, netsnmp_iterator_info* iinfo);

struct scalar_lt_name {
  bool operator()(scalar_base const* a, scalar_base const* b) const;
};
struct table_lt_name {
  bool operator()(table_base const* a, table_base const* b) const;
};
std::multiset<scalar_base*, scalar_lt_name>& scalars();
std::multiset<table_base*, table_lt_name>& tables();

}  // namespace mib
}  // namespace zlb::snmp
