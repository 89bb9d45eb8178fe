// The engine's table database: registered tables of int and string
// columns, rows in slots (a free slot is a deleted row), and the text file
// of "TABLE=", "ROW=" and "column=value" lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zlb/webserver/ws/um.h"

namespace {

// One cell has room for both kinds of value, and the column's entry in table::types decides which
// one is saved and loaded. A new cell holds 0 and no text; set tells a missing text from an empty
// one.
struct cell {
  long number = 0;
  bool set = false;  // a string column holds a text
  std::string text;
};

// columns and types run in parallel, and every live row has one cell per column in the same order.
// A row's index is the number callers use, so live rows must not be moved. Rows are held by
// pointer, so their cells stay in place when the list grows.
struct table {
  std::string name;
  std::vector<std::string> columns;
  std::vector<int> types;
  std::vector<std::unique_ptr<std::vector<cell>>> rows;  // null: deleted
};

// The index here is the table id that dbGetTableId returns. Tables are held by pointer, so a
// table* stays valid while others are registered, until the list is cleared.
std::vector<std::unique_ptr<table>> tables;
std::string product_dir = ".";

// Names match exactly, case included, and the first of two tables with the same name is the one
// found.
table* find_table(const char* name) {
  if (name == nullptr) return nullptr;
  for (auto& t : tables)
    if (t->name == name) return t.get();
  return nullptr;
}

int find_column(table* t, const char* column) {
  if (column == nullptr) return -1;
  for (std::size_t i = 0; i < t->columns.size(); ++i)
    if (t->columns[i] == column) return static_cast<int>(i);
  return -1;
}

// The cell of a checked (table, column, row), or a result code.
int locate(const char* name, const char* column, int row, cell** out, table** tp = nullptr, int* colp = nullptr) {
  // The checks run from table to column to row, so the first thing missing decides the result
  // code. The outputs are written only on DB_OK, and callers must not use them otherwise.
  table* t = find_table(name);
  if (t == nullptr) return DB_ERR_TABLE_NOT_FOUND;
  const int col = find_column(t, column);
  if (col < 0) return DB_ERR_COL_NOT_FOUND;
  if (row < 0 || row >= static_cast<int>(t->rows.size())) return DB_ERR_ROW_NOT_FOUND;
  auto& r = t->rows[static_cast<std::size_t>(row)];
  if (!r) return DB_ERR_ROW_DELETED;
  *out = &(*r)[static_cast<std::size_t>(col)];
  if (tp) *tp = t;
  if (colp) *colp = col;
  return DB_OK;
}

// The lowest free slot is used again before the list grows. With rows 0 and 2 live and 1 deleted,
// the next row is 1 and the one after it 3. The cells are made anew, so nothing of the deleted row
// shows through.
int add_row(table* t) {
  for (std::size_t i = 0; i < t->rows.size(); ++i) {
    if (!t->rows[i]) {
      t->rows[i] = std::make_unique<std::vector<cell>>(t->columns.size());
      return static_cast<int>(i);
    }
  }
  t->rows.push_back(std::make_unique<std::vector<cell>>(t->columns.size()));
  return static_cast<int>(t->rows.size() - 1);
}

bool write_line(FILE* f, const std::string& key, const std::string& value) {
  return std::fprintf(f, "%s=%s\n", key.c_str(), value.c_str()) >= 0;
}

const char* skip_space(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace

// This drops the registered tables and sets the directory back to ".", so dbRegisterDBSchema and
// basicSetProductDir have to be called after it, not before.
int dbOpen(const char*, const char*, int (*)(int), int) {
  tables.clear();
  product_dir = ".";
  return 0;
}

void dbClose(int did) {
  dbZero(did);
  tables.clear();
}

// Only the rows go; the tables, their columns and their ids stay, so no schema has to be
// registered again.
void dbZero(int) {
  for (auto& t : tables) t->rows.clear();
}

// Names and types are copied, so the schema need not outlive the call. A name registered twice
// gets a second id, but lookups by name still reach the first table.
int dbRegisterDBSchema(const dbTable_t* schema) {
  if (schema == nullptr || schema->name == nullptr) return -1;
  trace(4, "DB: Registering database table <%s>\n", schema->name);
  auto t = std::make_unique<table>();
  t->name = schema->name;
  for (int i = 0; i < schema->nColumns; ++i) {
    t->columns.emplace_back(schema->columnNames[i]);
    t->types.push_back(schema->columnTypes[i]);
  }
  tables.push_back(std::move(t));
  return 0;
}

int dbGetTableId(int, const char* name) {
  for (std::size_t i = 0; i < tables.size(); ++i)
    if (name != nullptr && tables[i]->name == name) return static_cast<int>(i);
  return -1;
}

const char* dbGetTableName(int, int id) {
  if (id < 0 || id >= static_cast<int>(tables.size())) return nullptr;
  return tables[static_cast<std::size_t>(id)]->name.c_str();
}

// This counts slots, deleted ones among them, so a loop up to this number must expect
// DB_ERR_ROW_DELETED for some rows.
int dbGetTableNrow(int, const char* name) {
  table* t = find_table(name);
  return t ? static_cast<int>(t->rows.size()) : -1;
}

// The table only grows here. The added rows are live and blank, while slots deleted earlier stay
// deleted.
int dbSetTableNrow(int, const char* name, int n) {
  table* t = find_table(name);
  if (t == nullptr) return DB_ERR_TABLE_NOT_FOUND;
  if (static_cast<int>(t->rows.size()) >= n) {
    trace(4, "DB: Ignoring row set to <%d> in table <%s>\n", n, name);
    return 0;
  }
  trace(4, "DB: Setting rows to <%d> in table <%s>\n", n, name);
  while (static_cast<int>(t->rows.size()) < n) t->rows.push_back(std::make_unique<std::vector<cell>>(t->columns.size()));
  return 0;
}

int dbAddRow(int, const char* name) {
  table* t = find_table(name);
  if (t == nullptr) return DB_ERR_TABLE_NOT_FOUND;
  trace(5, "DB: Adding a row to table <%s>\n", name);
  return add_row(t);
}

int dbDeleteRow(int, const char* name, int row) {
  table* t = find_table(name);
  if (t == nullptr) return DB_ERR_TABLE_NOT_FOUND;
  if (row < 0 || row >= static_cast<int>(t->rows.size())) {
    trace(3, "DB: Unable to delete row <%d> from table <%s>\n", row, name);
    return -1;
  }
  if (!t->rows[static_cast<std::size_t>(row)]) return 0;
  // The slot is emptied, then free slots at the end are cut off. Live rows keep their numbers:
  // with rows 0, 1 and 3 live, deleting 3 also removes the free slot 2 and leaves a size of 2.
  // Deleting 0 instead leaves a gap for add_row.
  t->rows[static_cast<std::size_t>(row)].reset();
  while (!t->rows.empty() && !t->rows.back()) t->rows.pop_back();
  trace(5, "DB: Deleted row <%d> from table <%s>\n", row, name);
  return 0;
}

int dbReadInt(int, const char* name, const char* column, int row, int* value) {
  cell* c = nullptr;
  const int r = locate(name, column, row, &c);
  if (r != DB_OK) return r;
  if (value) *value = static_cast<int>(c->number);
  return DB_OK;
}

int dbReadStr(int, const char* name, const char* column, int row, const char** value) {
  cell* c = nullptr;
  const int r = locate(name, column, row, &c);
  if (r != DB_OK) return r;
  // The caller gets a pointer into the cell, not a copy: it holds until the cell is written again
  // or its row or table goes. A cell without a text gives null.
  if (value) *value = c->set ? c->text.c_str() : nullptr;
  return DB_OK;
}

int dbWriteInt(int, const char* name, const char* column, int row, int value) {
  cell* c = nullptr;
  const int r = locate(name, column, row, &c);
  if (r != DB_OK) return r;
  c->number = value;
  return DB_OK;
}

int dbWriteStr(int, const char* name, const char* column, int row, const char* value) {
  cell* c = nullptr;
  table* t = nullptr;
  int col = -1;
  const int r = locate(name, column, row, &c, &t, &col);
  if (r != DB_OK) return r;
  if (t->types[static_cast<std::size_t>(col)] != T_STRING) return DB_ERR_BAD_FORMAT;
  // A null value takes the text away, so dbReadStr gives null again and dbSearchStr passes over
  // the cell; an empty string counts as a text.
  c->set = value != nullptr;
  c->text = value ? value : "";
  return DB_OK;
}

int dbSearchStr(int, const char* name, const char* column, const char* value, int flags) {
  table* t = find_table(name);
  if (t == nullptr) return DB_ERR_TABLE_NOT_FOUND;
  const int col = find_column(t, column);
  if (col < 0) {
    trace(3, "DB: Unable to find column <%s> in table <%s>\n", column ? column : "", name);
    return DB_ERR_COL_NOT_FOUND;
  }
  // From here on -1 means that no row matched, while a missing table or column has its own code.
  // The lowest matching row wins.
  if (value == nullptr) return -1;
  for (std::size_t i = 0; i < t->rows.size(); ++i) {
    if (!t->rows[i]) continue;
    const cell& c = (*t->rows[i])[static_cast<std::size_t>(col)];
    if (!c.set) continue;
    if ((flags & DB_CASE_INSENSITIVE) ? strcasecmp(c.text.c_str(), value) == 0 : c.text == value)
      return static_cast<int>(i);
  }
  return -1;
}

int dbSave(int, const char* file, int) {
  trace(5, "DB: About to save database to file\n");
  // The new data is written beside the target and renamed over it at the end, so a failed write
  // leaves the old file whole. Being in the same directory keeps both names on one file system,
  // which rename needs.
  const std::string tmp = product_dir + "/data.tmp";
  const std::string target = product_dir + "/" + (file ? file : "");
  ::unlink(tmp.c_str());
  // Digests only, but still the owner's alone.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) ::close(fd);
    trace(1, "WARNING: Failed to open file %s\n", tmp.c_str());
    return -1;
  }
  bool ok = true;
  for (auto& t : tables) {
    ok = ok && write_line(f, "TABLE", t->name);
    for (std::size_t i = 0; ok && i < t->rows.size(); ++i) {
      if (!t->rows[i] || t->columns.empty()) continue;
      const std::vector<cell>& row = *t->rows[i];
      // A row is saved only when its first column is a string column holding a nonempty text.
      // Other rows are left out, and a table whose first column is an int writes just its TABLE
      // line.
      if (t->types[0] != T_STRING || !row[0].set || row[0].text.empty()) continue;
      // The number is the slot at the time of saving, but dbLoad does not read it back. Rows 0 and
      // 2 loaded into an empty table become 0 and 1.
      ok = write_line(f, "ROW", std::to_string(i));
      for (std::size_t c = 0; ok && c < t->columns.size(); ++c)
        ok = write_line(f, t->columns[c], t->types[c] == T_STRING ? row[c].text : std::to_string(row[c].number));
    }
  }
  // Output is buffered, so a full disk may show up only when it is flushed or closed. Both results
  // count before the rename may replace the old file.
  if (std::fflush(f) != 0) ok = false;
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    trace(1, "WARNING: Failed to write to file %s\n", tmp.c_str());
    ::unlink(tmp.c_str());
    return -1;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    trace(1, "WARNING: Failed to rename %s to %s\n", tmp.c_str(), target.c_str());
    return -1;
  }
  return 0;
}

// The tables must be registered before this, as the file gives no column types and sections of
// unknown tables are skipped. Loaded rows are added to those already there; call dbZero first to
// replace them.
int dbLoad(int, const char* file, int) {
  const std::string path = product_dir + "/" + (file ? file : "");
  trace(4, "DB: About to read data file <%s>\n", path.c_str());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    trace(3, "DB: Failed to stat persistent data file.\n");
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    trace(3, "DB: No persistent data file present.\n");
    return -1;
  }
  if (st.st_size <= 0) {
    ::close(fd);
    trace(3, "DB: Persistent data file is empty.\n");
    return -1;
  }
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One read may bring less than was asked, so it goes on until the size from stat is reached. An
  // early end or an error leaves got short, and then nothing is parsed.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, &data[got], data.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != data.size()) {
    trace(3, "DB: Persistent data read failed.\n");
    return -1;
  }
  // These three carry the place in the file from line to line: TABLE picks the table and ends the
  // current row, ROW starts a new one, and other lines fill it. Values before the first ROW of a
  // table are ignored because row is -1.
  table* current = nullptr;
  bool skipping = false;
  int row = -1;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    std::string line = data.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // The first '=' splits the line, so a value may contain more of them: "a=b=c" is column "a"
    // with the text "b=c".
    const std::string::size_type eq = line.find('=');
    if (eq == std::string::npos) {
      trace(5, "DB: Failed to crack line %s\n", line.c_str());
      continue;
    }
    // The temporary from substr lives until the end of this statement, long enough for key to copy
    // from the pointer into it. Spaces are dropped at the front only; those at the end stay.
    const std::string key = skip_space(line.substr(0, eq).c_str());
    const std::string value = skip_space(line.c_str() + eq + 1);
    if (key == "TABLE") {
      current = find_table(value.c_str());
      skipping = current == nullptr;
      row = -1;
    } else if (key == "ROW") {
      row = (!skipping && current != nullptr) ? add_row(current) : -1;
    } else if (!skipping && current != nullptr && row >= 0) {
      const int col = find_column(current, key.c_str());
      if (col < 0) continue;
      cell& c = (*current->rows[static_cast<std::size_t>(row)])[static_cast<std::size_t>(col)];
      if (current->types[static_cast<std::size_t>(col)] == T_STRING) {
        // An empty value still counts as a text. A cell without one is saved as "column=" and so
        // reads back as "" and no longer as null.
        c.set = true;
        c.text = value;
      } else {
        c.number = static_cast<int>(gstrtoi(value.c_str()));
      }
    }
  }
  return 0;
}

// The pointer goes stale when basicSetProductDir or dbOpen changes the directory.
const char* basicGetProductDir() { return product_dir.c_str(); }

void basicSetProductDir(const char* dir) {
  product_dir = dir ? dir : "";
  // One closing slash is removed because dbSave and dbLoad add their own: "/srv/" becomes "/srv".
  // For "/" the result is empty, and the paths then start at the root, as in "/data.tmp".
  if (!product_dir.empty() && product_dir.back() == '/') product_dir.pop_back();
}
