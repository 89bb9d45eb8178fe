// Registration of scalars, tables and notifications with the agent library,
// and the library callbacks that turn requests into calls on the objects.
#include "zlb/snmp/mib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zlb::snmp {

// Serializes use of the agent library between the thread that serves requests and those that send
// notifications or remove objects. trap::send takes it itself, also when its caller already holds
// it, so a nested lock by the same thread has to work.
zlb::os::mutex& library_mutex() {
  static zlb::os::mutex m;
  return m;
}

namespace mib {

namespace {

constexpr int gen_err = SNMP_ERR_GENERR;

// snmpTrapOID.0
const oid trap_oid_oid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// The row travels in the iterator's contexts as row + 1, so that row 0 is
// not mistaken for "no row".
void* row_context(unsigned row) { return reinterpret_cast<void*>(static_cast<uintptr_t>(row) + 1); }
// Undoes row_context: 1 comes back as row 0. A null context would come out as 4294967295, so null
// has to be ruled out beforehand.
unsigned context_row(void* context) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(context) - 1); }

char const* registration_name(netsnmp_handler_registration const* r) {
  return r != nullptr && r->handlerName != nullptr ? r->handlerName : "NOT-SET";
}

}  // namespace

// Objects that registered successfully, not owned by the set. It is a multiset because two objects
// may have the same name. As a local static it is ready even for objects constructed before main.
std::multiset<scalar_base*, scalar_lt_name>& scalars() {
  static std::multiset<scalar_base*, scalar_lt_name> s;
  return s;
}

std::multiset<table_base*, table_lt_name>& tables() {
  static std::multiset<table_base*, table_lt_name> t;
  return t;
}

// Compares the names held in the registrations, so registration_ must be set before an object is
// inserted and must stay valid until it is erased; the constructors and destructors keep that
// order.
bool scalar_lt_name::operator()(scalar_base const* a, scalar_base const* b) const {
  return std::strcmp(a->get_name(), b->get_name()) < 0;
}

bool table_lt_name::operator()(table_base const* a, table_base const* b) const {
  return std::strcmp(a->get_name(), b->get_name()) < 0;
}

// --- scalars ---

scalar_base::scalar_base(char const* name, unsigned long const* oid, unsigned oid_length,
                         unsigned char asn_type, bool read_only)
    : read_only_(read_only), asn_type_(asn_type) {
  netsnmp_handler_registration* r = netsnmp_create_handler_registration(
      name, scalar_handler, oid, oid_length, read_only ? HANDLER_CAN_RONLY : HANDLER_CAN_RWRITE);
  if (r == nullptr) {
    std::printf("snmp::mib error, could not create handler registration %s\n", name);
    return;
  }
  // The C callback finds its object through myvoid, so it is set before the registration makes the
  // handler reachable.
  r->handler->myvoid = this;
  int result = read_only ? netsnmp_register_read_only_scalar(r) : netsnmp_register_scalar(r);
  if (result != MIB_REGISTERED_OK) {
    // The library has freed the registration it refused.
    std::printf("snmp::mib error, handle better, result = %d\n", result);
    return;
  }
  // Set on success alone: null tells the destructor that there is nothing to undo. It comes before
  // the insert, whose ordering reads the name from it.
  registration_ = r;
  scalars().insert(this);
}

scalar_base::~scalar_base() {
  if (registration_ == nullptr) return;
  auto& set = scalars();
  // Searched by address, since erasing by key would also remove other objects of the same name.
  for (auto it = set.begin(); it != set.end(); ++it) {
    if (*it == this) {
      set.erase(it);
      break;
    }
  }
  // Unregistering frees the registration and keeps the library from
  // calling an object that is gone.
  zlb::os::mutex_guard hold(library_mutex());
  netsnmp_unregister_handler(registration_);
}

char const* scalar_base::get_name() const { return registration_name(registration_); }

// A SET arrives in phases, each a separate call: RESERVE1, RESERVE2, ACTION and COMMIT, with FREE
// or UNDO when one fails. GETNEXT has no case here, because the library's scalar helper turns it
// into GET.
int scalar_handler(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                   netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  auto* object = static_cast<scalar_base*>(handler->myvoid);
  if (object == nullptr || requests == nullptr) return gen_err;
  switch (reqinfo->mode) {
    case MODE_GET:
      return object->get(reqinfo, requests);
    case MODE_SET_RESERVE1:
      // Checked ahead of set_reserve1, so that the object is offered data of its own type: a
      // string sent to an ASN_INTEGER scalar ends here. The error is recorded on the request,
      // which is why the call itself returns no error.
      if (requests->requestvb->type != object->asn_type()) {
        netsnmp_set_request_error(reqinfo, requests, SNMP_ERR_WRONGTYPE);
        return SNMP_ERR_NOERROR;
      }
      return object->set_reserve1(reqinfo, requests);
    case MODE_SET_RESERVE2:
      return object->set_reserve2(reqinfo, requests);
    case MODE_SET_ACTION:
      return object->set_action(reqinfo, requests);
    case MODE_SET_COMMIT:
      return object->set_commit(reqinfo, requests);
    case MODE_SET_FREE:
      return object->set_free(reqinfo, requests);
    case MODE_SET_UNDO:
      return object->set_undo(reqinfo, requests);
    default:
      return gen_err;
  }
}

// --- tables ---

table_base::table_base(char const* name, unsigned long const* oid, unsigned oid_length, unsigned char index_type,
                       int min_column, int max_column, bool read_only) {
  // Both structures come zeroed, so fields not set below are 0 or null. Each early return before
  // the registration exists frees what was allocated so far.
  auto* table_info = SNMP_MALLOC_TYPEDEF(netsnmp_table_registration_info);
  if (table_info == nullptr) {
    std::printf("snmp::mib error, could not allocate table_info\n");
    return;
  }
  auto* iinfo = SNMP_MALLOC_TYPEDEF(netsnmp_iterator_info);
  if (iinfo == nullptr) {
    std::printf("snmp::mib error, could not allocate iinfo\n");
    SNMP_FREE(table_info);
    return;
  }
  netsnmp_handler_registration* r = netsnmp_create_handler_registration(
      name, table_handle_req, oid, oid_length, read_only ? HANDLER_CAN_RONLY : HANDLER_CAN_RWRITE);
  if (r == nullptr) {
    std::printf("snmp::mib error, could not create handler registration %s\n", name);
    SNMP_FREE(iinfo);
    SNMP_FREE(table_info);
    return;
  }
  r->handler->myvoid = this;
  // A single index of the given type; the 0 ends the variable argument list.
  netsnmp_table_helper_add_indexes(table_info, index_type, 0);
  table_info->min_column = min_column;
  table_info->max_column = max_column;
  iinfo->get_first_data_point = table_first_data_point;
  iinfo->get_next_data_point = table_next_data_point;
  // Tells the iterator that rows come in ascending index order, so it need not look at all of them
  // to find the next one. The data-point functions have to keep that promise.
  iinfo->flags |= NETSNMP_ITERATOR_FLAG_SORTED;
  iinfo->table_reginfo = table_info;
  iinfo->myvoid = this;
  int result = netsnmp_register_table_iterator(r, iinfo);
  if (result != MIB_REGISTERED_OK) {
    std::printf("snmp::mib error, handle better, result = %d\n", result);
    return;
  }
  registration_ = r;
  min_column_ = min_column;
  max_column_ = max_column;
  // With one integer index a cell is found from the rows themselves, without
  // the iterator's copies of every row's index at every request.
  if (index_type == ASN_INTEGER) {
    // Goes in front of the library's table helper, so GET and GETNEXT end in table_read_req and
    // SETs pass on to the iterator. If the handler cannot be made or injected, the iterator
    // answers the reads as well.
    netsnmp_mib_handler* reads = netsnmp_create_handler("table_reads", table_read_req);
    if (reads != nullptr) {
      reads->myvoid = this;
      if (netsnmp_inject_handler_before(r, reads, "table") != SNMPERR_SUCCESS) netsnmp_handler_free(reads);
    }
  }
  tables().insert(this);
}

table_base::~table_base() {
  if (registration_ == nullptr) return;
  auto& set = tables();
  for (auto it = set.begin(); it != set.end(); ++it) {
    if (*it == this) {
      set.erase(it);
      break;
    }
  }
  // The name lives in the registration, so the table leaves the set before this. A thread that
  // serves requests under the same mutex is not inside a callback while the handler goes away.
  zlb::os::mutex_guard hold(library_mutex());
  netsnmp_unregister_handler(registration_);
}

char const* table_base::get_name() const { return registration_name(registration_); }

variable_list* table_base::get_first_data_point(unsigned& row, variable_list* index) {
  unsigned char const* bytes = nullptr;
  unsigned length = 0;
  // False means that the table has no rows, and null passes that on to the iterator as the end of
  // the walk. Otherwise the library copies the bytes into index, so the buffer behind them may be
  // reused.
  if (!get_first_data_point(row, bytes, length)) return nullptr;
  snmp_set_var_value(index, bytes, length);
  return index;
}

variable_list* table_base::get_next_data_point(unsigned& row, variable_list* index) {
  unsigned char const* bytes = nullptr;
  unsigned length = 0;
  if (!get_next_data_point(row, bytes, length)) return nullptr;
  snmp_set_var_value(index, bytes, length);
  return index;
}

int table_base::get_column(unsigned row, unsigned column, variable_list* var) {
  unsigned char type = 0;
  unsigned char const* data = nullptr;
  unsigned length = 0;
  // False becomes genErr; otherwise the result is 0 or the library's failure code, and a nonzero
  // result ends the caller's loop over the requests.
  if (!get_column(row, column, type, data, length)) return gen_err;
  return snmp_set_var_typed_value(var, type, data, length);
}

namespace {

// The subidentifier of an integer index as the library builds it.
bool index_subid(unsigned char const* bytes, unsigned length, oid& value) {
  // A 4-byte index is sign-extended through long, so -1 becomes the largest oid value. Where long
  // has 4 bytes too, this branch takes both. Other lengths give false, and the callers pass over
  // such a row.
  if (length == sizeof(int32_t)) {
    int32_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    value = static_cast<oid>(static_cast<long>(v));
    return true;
  }
  if (length == sizeof(long)) {
    long v = 0;
    std::memcpy(&v, bytes, sizeof v);
    value = static_cast<oid>(v);
    return true;
  }
  return false;
}

}  // namespace

bool table_base::find_row(oid value, unsigned& row) {
  unsigned char const* bytes = nullptr;
  unsigned length = 0;
  // Walks from the first row at each call, so the cost grows with the row's position. On true, row
  // stands at the match; on false its value has no meaning.
  for (bool more = get_first_data_point(row, bytes, length); more; more = get_next_data_point(row, bytes, length)) {
    oid index = 0;
    if (index_subid(bytes, length, index) && index == value) return true;
  }
  return false;
}

bool table_base::next_cell(oid const* root, size_t root_length, oid const* name, size_t length, bool inclusive,
                           unsigned& column, unsigned& row, oid& index) {
  // Cells are root.1.column.index. Where the name stands against root.1:
  // before it every cell follows; beyond it none does.
  oid entry[MAX_OID_LEN];
  if (root_length + 1 > MAX_OID_LEN) return false;
  std::memcpy(entry, root, root_length * sizeof(oid));
  entry[root_length] = 1;
  const size_t entry_length = root_length + 1;
  // Compares no more than the entry's length, so a name inside the entry gives 0. With R for the
  // root, R and R.0 come before the entry and start at the first cell, R.2 lies beyond it and ends
  // the search, and R.1.2.5 is examined below.
  int against = snmp_oid_compare(name, std::min(length, entry_length), entry, entry_length);
  if (against > 0) return false;
  oid first = static_cast<oid>(min_column_);
  // Within the entry: from the name's column on, past its index there.
  bool after = false;
  oid after_index = 0;
  bool or_at = false;
  if (against == 0 && length > entry_length) {
    oid wanted = name[entry_length];
    if (wanted > static_cast<oid>(max_column_)) return false;
    // A column below min_column_ leaves the start as it is: with columns from 1 on, R.1.0.7 leads
    // to the first cell of column 1.
    if (wanted >= first) {
      first = wanted;
      if (length > entry_length + 1) {
        // R.1.1 names no index and starts at the column's first row. R.1.1.1.9 lies behind the
        // cell R.1.1.1, so the answer is R.1.1.2. or_at lets an inclusive request return the named
        // cell itself, which requires the name to end at the index.
        after = true;
        after_index = name[entry_length + 1];
        or_at = inclusive && length == entry_length + 2;
      }
    }
  }
  unsigned char const* bytes = nullptr;
  unsigned size = 0;
  // Columns outside, rows inside, both ascending: that is the order of the OIDs, so the first cell
  // that passes is the next one. It depends on the rows being delivered by ascending index.
  for (oid c = first; c <= static_cast<oid>(max_column_); ++c) {
    for (bool more = get_first_data_point(row, bytes, size); more; more = get_next_data_point(row, bytes, size)) {
      oid value = 0;
      if (!index_subid(bytes, size, value)) continue;
      // Applies to the name's own column; later columns begin again at their first row. After
      // R.1.1.3 in a table of three rows, column 1 has nothing left and R.1.2.1 follows.
      if (after && c == first && (value < after_index || (value == after_index && !or_at))) continue;
      column = static_cast<unsigned>(c);
      index = value;
      return true;
    }
  }
  return false;
}

int table_base::read_cell(netsnmp_handler_registration* reginfo, netsnmp_agent_request_info* reqinfo,
                          netsnmp_request_info* request) {
  variable_list* var = request->requestvb;
  oid const* root = reginfo->rootoid;
  const size_t root_length = reginfo->rootoid_len;
  unsigned row = 0;
  if (reqinfo->mode == MODE_GET) {
    oid const* name = var->name;
    const size_t length = var->name_length;
    // The column decides between the two refusals. With columns 1 to 3, R.1.4.1 is no such object,
    // while R.1.1 and R.1.1.1.5 name a known column and become no such instance below. The length
    // is tested first, so that name is not read past its end.
    if (length < root_length + 2 || name[root_length] != 1 || name[root_length + 1] < static_cast<oid>(min_column_) ||
        name[root_length + 1] > static_cast<oid>(max_column_)) {
      netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHOBJECT);
      return SNMP_ERR_NOERROR;
    }
    if (length != root_length + 3 || !find_row(name[root_length + 2], row)) {
      netsnmp_set_request_error(reqinfo, request, SNMP_NOSUCHINSTANCE);
      return SNMP_ERR_NOERROR;
    }
    return get_column(row, static_cast<unsigned>(name[root_length + 1]), var);
  }
  unsigned column = 0;
  oid index = 0;
  // Leaving the variable untouched tells the library that this table has nothing further, and it
  // goes on with the next registered object.
  if (!next_cell(root, root_length, var->name, var->name_length, request->inclusive != 0, column, row, index))
    return SNMP_ERR_NOERROR;
  // A GETNEXT reply carries the name of the cell found, R.1.column.index, so the variable is
  // renamed before its value is set.
  oid cell[MAX_OID_LEN];
  std::memcpy(cell, root, root_length * sizeof(oid));
  cell[root_length] = 1;
  cell[root_length + 1] = column;
  cell[root_length + 2] = index;
  snmp_set_var_objid(var, cell, root_length + 3);
  return get_column(row, column, var);
}

int table_read_req(netsnmp_mib_handler* handler, netsnmp_handler_registration* reginfo,
                   netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  // SETs go on to the table helper and the iterator, which supply the column and row context that
  // table_handle_req needs.
  if (reqinfo->mode != MODE_GET && reqinfo->mode != MODE_GETNEXT)
    return netsnmp_call_next_handler(handler, reginfo, reqinfo, requests);
  auto* table = static_cast<table_base*>(handler->myvoid);
  if (table == nullptr) return gen_err;
  for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
    if (request->processed) continue;
    int result = table->read_cell(reginfo, reqinfo, request);
    // Refusals such as no such instance are recorded on the request and give 0, so the loop goes
    // on; a nonzero result ends it for the remaining requests as well.
    if (result != 0) return result;
  }
  return SNMP_ERR_NOERROR;
}

// Runs behind the iterator, which has matched the rows and attached their contexts. The phases of
// a SET come through here, and so do reads of a table that has no direct read handler.
int table_handle_req(netsnmp_mib_handler* handler, netsnmp_handler_registration*,
                     netsnmp_agent_request_info* reqinfo, netsnmp_request_info* requests) {
  auto* table = static_cast<table_base*>(handler->myvoid);
  if (table == nullptr) return gen_err;
  for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
    if (request->processed) continue;
    netsnmp_table_request_info* info = netsnmp_extract_table_info(request);
    void* context = netsnmp_extract_iterator_context(request);
    // A SET of a row that does not exist: the tables make no rows.
    if (info != nullptr && context == nullptr && reqinfo->mode == MODE_SET_RESERVE1) {
      netsnmp_set_request_error(reqinfo, request, SNMP_ERR_NOCREATION);
      continue;
    }
    // Any other request that matched no row is the iterator's to answer.
    if (info == nullptr || context == nullptr) continue;
    unsigned row = context_row(context);
    unsigned column = info->colnum;
    variable_list* var = request->requestvb;
    int result = 0;
    switch (reqinfo->mode) {
      case MODE_GET:
        result = table->get_column(row, column, var);
        break;
      case MODE_SET_RESERVE1:
        result = table->set_reserve1(row, column, var);
        break;
      case MODE_SET_RESERVE2:
        result = table->set_reserve2(row, column, var);
        break;
      case MODE_SET_ACTION:
        result = table->set_action(row, column, reqinfo, request);
        break;
      case MODE_SET_COMMIT:
        result = table->set_commit(row, column, var);
        break;
      case MODE_SET_FREE:
        result = table->set_free(row, column, var);
        break;
      case MODE_SET_UNDO:
        result = table->set_undo(row, column, var);
        break;
      default:
        result = gen_err;
        break;
    }
    if (result != 0) return result;
  }
  return SNMP_ERR_NOERROR;
}

// With no rows the result is null, and the iterator goes by that. The row number, carried in both
// contexts, is all the state handed to the library, so nothing has to be allocated or freed for
// it.
netsnmp_variable_list* table_first_data_point(void** loop_context, void** data_context,
                                              netsnmp_variable_list* index, netsnmp_iterator_info* iinfo) {
  auto* table = static_cast<table_base*>(iinfo->myvoid);
  unsigned row = 0;
  netsnmp_variable_list* result = table->get_first_data_point(row, index);
  *loop_context = row_context(row);
  *data_context = *loop_context;
  return result;
}

netsnmp_variable_list* table_next_data_point(void** loop_context, void** data_context,
                                             netsnmp_variable_list* index, netsnmp_iterator_info* iinfo) {
  auto* table = static_cast<table_base*>(iinfo->myvoid);
  // A loop context of 1 stands for row 0; after the step to row 1, 2 is stored.
  unsigned row = context_row(*loop_context);
  netsnmp_variable_list* result = table->get_next_data_point(row, index);
  *loop_context = row_context(row);
  *data_context = *loop_context;
  return result;
}

// --- application tables ---

bool table_handler::get_first_data_point(unsigned& row, unsigned char const*& index, unsigned& length) {
  // The row count is taken once for the walk, and get_next_data_point compares against this copy,
  // so a walk must begin here. Rows added or removed in between do not change where it ends.
  walk_rows_ = rows();
  if (walk_rows_ == 0) return false;
  row = 0;
  // Indexes start at 1, one above the row number. The value sits in a member because the caller
  // gets a pointer to it; the next step overwrites it, so two walks over one table must not
  // overlap.
  index_value_ = 1;
  index = reinterpret_cast<unsigned char const*>(&index_value_);
  length = sizeof index_value_;
  return true;
}

bool table_handler::get_next_data_point(unsigned& row, unsigned char const*& index, unsigned& length) {
  ++row;
  if (row >= walk_rows_) return false;
  index_value_ = row + 1;
  index = reinterpret_cast<unsigned char const*>(&index_value_);
  length = sizeof index_value_;
  return true;
}

// Together these defaults make a table that cannot be set: mib_check objects to nothing, but
// mib_set refuses each value. A derived class overrides mib_set to accept SETs, and the commit
// then succeeds unless it is overridden too.
int table_handler::mib_check(unsigned, unsigned, void const*, unsigned) { return SNMP_ERR_NOERROR; }
bool table_handler::mib_set(unsigned, unsigned, void const*, unsigned) { return false; }
bool table_handler::mib_commit(unsigned, unsigned) { return true; }
bool table_handler::mib_undo() { return false; }

// --- notifications ---

unsigned char bit_swap(unsigned char b) {
  // Bit i goes to bit 7 - i: 0x12, with bits 1 and 4 set, becomes 0x48, with bits 6 and 3.
  unsigned char r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1u << i)) r |= static_cast<unsigned char>(0x80u >> i);
  return r;
}

trap::trap(char const* name, unsigned long const* oid, unsigned oid_length) { set(name, oid, oid_length); }

trap::~trap() {
  if (vars_ != nullptr) snmp_free_varbind(vars_);
}

void trap::set(char const*, unsigned long const* oid, unsigned oid_length) {
  // Keeps the pointer, not a copy, so the array must live as long as the trap uses it.
  oid_ = oid;
  oid_length_ = oid_length;
}

void trap::add_var_value(unsigned long const* oid, unsigned oid_length, unsigned char type, void const* value,
                         unsigned length) {
  // A notification names itself in snmpTrapOID.0 ahead of its other bindings, so that one goes in
  // with the first variable added. The library wants the value's length in bytes, not in
  // subidentifiers.
  if (vars_ == nullptr)
    snmp_varlist_add_variable(&vars_, trap_oid_oid, OID_LENGTH(trap_oid_oid), ASN_OBJECT_ID,
                              reinterpret_cast<const u_char*>(oid_), oid_length_ * sizeof(oid));
  snmp_varlist_add_variable(&vars_, oid, oid_length, type, static_cast<const u_char*>(value), length);
}

void trap::add_integer_var(unsigned long const* oid, unsigned oid_length, char v) {
  // Goes through unsigned char, so a char with its top bit set counts as 128 to 255: 0xC8 gives
  // 200, not -56.
  add_integer_var(oid, oid_length, static_cast<long>(static_cast<unsigned char>(v)));
}

void trap::add_integer_var(unsigned long const* oid, unsigned oid_length, unsigned char v) {
  add_integer_var(oid, oid_length, static_cast<long>(v));
}

void trap::add_integer_var(unsigned long const* oid, unsigned oid_length, long v) {
  int32_t value = static_cast<int32_t>(v);
  add_var_value(oid, oid_length, ASN_INTEGER, &value, sizeof value);
}

void trap::add_integer_var(unsigned long const* oid, unsigned oid_length, unsigned long v) {
  add_integer_var(oid, oid_length, static_cast<long>(v));
}

void trap::add_counter_var(unsigned long const* oid, unsigned oid_length, long v) {
  add_counter_var(oid, oid_length, static_cast<unsigned long>(v));
}

void trap::add_counter_var(unsigned long const* oid, unsigned oid_length, unsigned long v) {
  // A Counter32 wraps at 2^32, and dropping the high half has the same effect: 0x1'0000'0005
  // becomes 5.
  uint32_t value = static_cast<uint32_t>(v);
  add_var_value(oid, oid_length, ASN_COUNTER, &value, sizeof value);
}

void trap::add_bits_var(unsigned long const* oid, unsigned oid_length, void const* bits, int length) {
  if (length < 0) length = 0;
  // Swapped in a copy, so the caller's bytes stay as they are. SNMP counts BITS from the top bit
  // of the first octet, so a caller's 0x01 is sent as 0x80.
  std::basic_string<unsigned char> swapped(static_cast<unsigned char const*>(bits), static_cast<size_t>(length));
  for (auto& b : swapped) b = bit_swap(b);
  add_var_value(oid, oid_length, ASN_OCTET_STR, swapped.data(), static_cast<unsigned>(swapped.size()));
}

void trap::send() {
  if (oid_ == nullptr || oid_length_ == 0) return;
  zlb::os::mutex_guard hold(library_mutex());
  if (vars_ == nullptr)
    snmp_varlist_add_variable(&vars_, trap_oid_oid, OID_LENGTH(trap_oid_oid), ASN_OBJECT_ID,
                              reinterpret_cast<const u_char*>(oid_), oid_length_ * sizeof(oid));
  // The list stays the trap's own after the call, so it is freed here. The null pointer makes the
  // next notification start afresh and keeps the destructor from freeing the list twice.
  send_v2trap(vars_);
  snmp_free_varbind(vars_);
  vars_ = nullptr;
}

}  // namespace mib
}  // namespace zlb::snmp
