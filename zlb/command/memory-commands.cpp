// dm, sm, fm and pm, and their remembered parameters.
#include "zlb/command/memory-commands.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include "zlb/command/kept-commands.h"
#include "zlb/command/memory-access.h"

namespace zlb::command {

namespace {

constexpr unsigned long DEFAULT_LENGTH = 32;
constexpr unsigned long LINE_BYTES = 16;
constexpr unsigned long RAW_VALUES_PER_LINE = 16;
constexpr int MATCHES_PER_LINE = 8;

constexpr const char* SM_USAGE = "usage: sm b/w/l saddr <<+>eaddr> data";
constexpr const char* FM_USAGE = "usage: fm b/w/l saddr <+>eaddr data";
constexpr const char* PM_USAGE = "usage: pm b/w/l address value";
constexpr const char* END_BEFORE_START = "error: end address must be greater than start address.";

// A number typed by the operator: its base from its prefix.
unsigned long number(char const* text) { return std::strtoul(text, nullptr, 0); }

// The item size a size argument names by its first letter; 0 for none.
unsigned size_of(char const* text) {
  switch (text[0]) {
    case 'b': return 1;
    case 'w': return 2;
    case 'l': return 4;
    default: return 0;
  }
}

std::ostream& hex_digits(std::ostream& out, unsigned long value, int width) {
  return out << std::hex << std::setfill('0') << std::setw(width) << value << std::dec << std::setfill(' ');
}

// The range of sm and fm: start and the last address, from "+n" or a last
// address. False, with the messages written, when the last lies below the
// start.
bool range(std::ostream& out, char const* usage, char const* start_text, char const* end_text, unsigned long& start,
           unsigned long& last) {
  start = number(start_text);
  if (end_text[0] == '+') {
    unsigned long const n = number(end_text + 1);
    // "+0" covers no byte: its last address lies before the start.
    if (n == 0) {
      out << END_BEFORE_START << std::endl << usage << std::endl;
      return false;
    }
    last = start + (n - 1);
  } else {
    last = number(end_text);
  }
  if (last < start) {
    out << END_BEFORE_START << std::endl << usage << std::endl;
    return false;
  }
  return true;
}

// The unit argument of sm, fm and pm; 0, with the messages written, when it
// names none.
unsigned unit_argument(std::ostream& out, char const* usage, char const* text) {
  unsigned size = size_of(text);
  if (size == 0) out << "error: looking for size, and found '" << text << "'" << std::endl << usage << std::endl;
  return size;
}

// The arguments of sm and fm: unit, start, "+n" or the last address, and
// the value. False, with the messages written, when they do not make one.
bool range_arguments(std::ostream& out, char const* usage, int argc, char** argv, unsigned& size,
                     unsigned long& start, unsigned long& last, unsigned long& value) {
  if (argc < 2) {
    out << usage << std::endl;
    return false;
  }
  size = unit_argument(out, usage, argv[1]);
  if (size == 0) return false;
  if (argc < 4) {
    out << usage << std::endl;
    return false;
  }
  if (!range(out, usage, argv[2], argv[3], start, last)) return false;
  if (argc < 5) {
    out << usage << std::endl;
    return false;
  }
  if (argc > 5) out << "warning: extra parameters ignored." << std::endl;
  value = number(argv[4]);
  return true;
}

// The value cut to the unit, as it is written.
unsigned long cut(unsigned long value, unsigned size) {
  return size >= sizeof(unsigned long) ? value : value & ((1UL << (8 * size)) - 1);
}

// Calls each(address) for every item from start in steps of size up to the
// last one that starts at or before last; stops when each returns false.
template <typename F>
void for_each_item(unsigned long start, unsigned long last, unsigned size, F each) {
  for (unsigned long a = start;; a += size) {
    if (!each(a)) return;
    if (last - a < size) return;
  }
}

}  // namespace

void machine_check(std::ostream& out, unsigned long address) {
  out << "warning: machine check at address 0x";
  hex_digits(out, address, 8) << "; operation terminated" << std::endl;
}

void read_config(shell& sh, std::string name, unsigned long& address, unsigned long& length, unsigned long& format) {
  auto value = [&](std::string const& suffix) -> std::string {
    std::string const key = name + suffix;
    return sh.environ_isset(key) ? sh.environ_get(key) : std::string();
  };
  std::string const a = value("_ADDRESS");
  std::string const l = value("_LENGTH");
  std::string const f = value("_FORMAT");
  address = a.empty() ? 0 : number(a.c_str());
  length = l.empty() ? DEFAULT_LENGTH : number(l.c_str());
  format = f == "word" ? 2 : f == "longword" ? 4 : 1;
}

void write_config(shell& sh, std::string name, unsigned long address, unsigned long length, unsigned long format) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lx", address);
  sh.environ_set(name + "_ADDRESS", text);
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(length));
  sh.environ_set(name + "_LENGTH", text);
  sh.environ_set(name + "_FORMAT", format == 1 ? "byte" : format == 2 ? "word" : "longword");
}

dump::dump() : item_(new item_handler<dump>("dm", *this, &dump::cmd, nullptr)) {}
dump::~dump() { delete item_; }

void dump::cmd(std::ostream& out, shell& sh, int argc, char** argv) {
  unsigned long address, length, format;
  read_config(sh, "DUMP", address, length, format);
  unsigned size = static_cast<unsigned>(format);
  bool raw = false;

  int i = 1;
  for (; i < argc; ++i) {
    char const* a = argv[i];
    if (a[0] == '-') {
      if (a[1] != 'r') {
        out << "error: unknown option" << std::endl;
        return;
      }
      raw = true;
      continue;
    }
    if (unsigned s = size_of(a)) {
      size = s;
      if (i + 1 < argc) address = number(argv[++i]);
      ++i;
      break;
    }
    if (std::isdigit(static_cast<unsigned char>(a[0]))) {
      address = number(a);
      ++i;
      break;
    }
    out << "error: unknown size '" << a << "'" << std::endl;
    return;
  }
  // The length: "+n" bytes, or an end address; anything else is ignored.
  if (i < argc) {
    char const* a = argv[i];
    if (a[0] == '+') {
      length = number(a + 1);
    } else if (std::isdigit(static_cast<unsigned char>(a[0]))) {
      unsigned long end = number(a);
      if (end <= address) {
        out << END_BEFORE_START << std::endl;
        return;
      }
      length = end - address;
    }
  }

  memory_access memory;
  int const digits = static_cast<int>(2 * size);
  if (raw) {
    unsigned long shown = 0;
    for (unsigned long offset = 0; offset < length; offset += size) {
      unsigned long v;
      if (!memory.read(address + offset, size, v)) {
        if (shown % RAW_VALUES_PER_LINE != 0) out << std::endl;
        machine_check(out, address + offset);
        return;
      }
      out << ' ';
      hex_digits(out, v, digits);
      if (++shown % RAW_VALUES_PER_LINE == 0) out << '\n';
    }
    if (shown % RAW_VALUES_PER_LINE != 0) out << '\n';
  } else {
    // Whole lines: the last one reaches the first line boundary at or after
    // address + length.
    for (unsigned long line = 0; line < length; line += LINE_BYTES) {
      unsigned long const at = address + line;
      std::ostringstream text;
      std::string chars;
      hex_digits(text, at, 8);
      for (unsigned long offset = 0; offset < LINE_BYTES; offset += size) {
        unsigned long v;
        if (!memory.read(at + offset, size, v)) {
          out << std::flush;
          machine_check(out, at + offset);
          return;
        }
        text << (offset == LINE_BYTES / 2 ? '-' : ' ');
        hex_digits(text, v, digits);
        // Most significant byte first, in the order of the digits.
        for (unsigned k = size; k-- > 0;) {
          unsigned char c = static_cast<unsigned char>(v >> (8 * k));
          chars += c >= 32 && c <= 127 ? static_cast<char>(c) : '.';
        }
      }
      out << text.str() << ':' << chars << '\n';
    }
  }
  out << std::dec << std::setfill(' ') << std::flush;
  write_config(sh, "DUMP", address + length, length, size);
}

search::search() : item_(new item_handler<search>("sm", *this, &search::cmd, nullptr)) {}
search::~search() { delete item_; }

void search::cmd(std::ostream& out, shell&, int argc, char** argv) {
  unsigned size;
  unsigned long start, last, value;
  if (!range_arguments(out, SM_USAGE, argc, argv, size, start, last, value)) return;

  memory_access memory;
  int matches = 0;
  for_each_item(start, last, size, [&](unsigned long a) {
    unsigned long v;
    if (!memory.read(a, size, v)) {
      if (matches > 0) out << std::endl;
      machine_check(out, a);
      matches = -1;
      return false;
    }
    if (v == value) {
      if (matches > 0 && matches % MATCHES_PER_LINE == 0) out << '\n';
      out << ' ';
      hex_digits(out, a, 8);
      ++matches;
    }
    return true;
  });
  if (matches >= 0) out << std::endl;
}

fill::fill() : item_(new item_handler<fill>("fm", *this, &fill::cmd, nullptr)) {}
fill::~fill() { delete item_; }

void fill::cmd(std::ostream& out, shell&, int argc, char** argv) {
  unsigned size;
  unsigned long start, last, value;
  if (!range_arguments(out, FM_USAGE, argc, argv, size, start, last, value)) return;
  value = cut(value, size);

  memory_access memory;
  for_each_item(start, last, size, [&](unsigned long a) {
    if (memory.write(a, size, value)) return true;
    machine_check(out, a);
    return false;
  });
}

patch::patch() : item_(new item_handler<patch>("pm", *this, &patch::cmd, nullptr)) {}
patch::~patch() { delete item_; }

void patch::cmd(std::ostream& out, shell&, int argc, char** argv) {
  if (argc < 2) {
    out << PM_USAGE << std::endl;
    return;
  }
  unsigned const size = unit_argument(out, PM_USAGE, argv[1]);
  if (size == 0) return;
  if (argc < 4) {
    out << PM_USAGE << std::endl;
    return;
  }
  unsigned long const address = number(argv[2]);
  memory_access memory;
  if (!memory.write(address, size, cut(number(argv[3]), size))) machine_check(out, address);
}

bool insert_dump(shell& sh, std::string const& path) { return insert_kept<dump>(sh, path.c_str()); }
bool insert_search(shell& sh, std::string const& path) { return insert_kept<search>(sh, path.c_str()); }
bool insert_fill(shell& sh, std::string const& path) { return insert_kept<fill>(sh, path.c_str()); }
bool insert_patch(shell& sh, std::string const& path) { return insert_kept<patch>(sh, path.c_str()); }

bool insert_memory_cmds(shell& sh, std::string const& path) {
  return insert_dump(sh, path) && insert_patch(sh, path) && insert_fill(sh, path) && insert_search(sh, path);
}

}  // namespace zlb::command
