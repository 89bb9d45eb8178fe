// The multipart decoder of form uploads, the whole-file decode and the
// engine hooks of the stream paths.
#include "zlb/web/uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>

#include "platform/root.h"
#include "zlb/os/error.h"
#include "zlb/os/write-all.h"
#include "zlb/web/error.h"
#include "zlb/webserver/ws/cgi-stream.h"

namespace {

// A form upload is decoded one byte at a time by a state machine that looks for a boundary, reads
// the part's headers and then stores its data until the next boundary. Fields stay in memory and
// files go to temporary files through a small buffer. A decoder is used in the order init, process
// for each chunk, then finish or abandon; its destructor removes the files of an upload that
// failed or never finished. It is driven either by the whole-file decode, which reads a stored
// body and throws on failure, or by the stream hooks, where the engine holds the decoder until
// cleanup.
char const* const DISPOSITION = "Content-Disposition: form-data; name=\"";
// Like the disposition pattern it ends with the opening quote, so the byte after a full match is
// the first of the name.
char const* const FILENAME = "; filename=\"";
char const* const CONTENT_TYPE = "Content-Type: ";
constexpr int NAME_TRIES = 200;
// A longer field or file name fails the upload; a longer content type is merely cut.
constexpr std::size_t NAME_MAX_LEN = 1024;

// Null: the unit's "/tmp".
std::string* temp_path = nullptr;

std::string default_temp_dir() { return temp_path != nullptr ? *temp_path : zt::platform::unit_path("/tmp"); }

// The boundary of a multipart content type: quotes taken off, parameters
// behind it left out. Empty when there is none.
std::string boundary_of(std::string const& type, bool& found) {
  const std::string::size_type at = type.find("boundary=");
  found = at != std::string::npos;
  if (!found) return "";
  std::string b = type.substr(at + 9);
  if (!b.empty() && b[0] == '"') {
    // For "B" in quotes, end is 2 and one character is taken. Without a closing quote the rest of
    // the text is the boundary.
    const std::string::size_type end = b.find('"', 1);
    return end == std::string::npos ? b.substr(1) : b.substr(1, end - 1);
  }
  const std::string::size_type end = b.find_first_of("; \t\r\n");
  return end == std::string::npos ? b : b.substr(0, end);
}

}  // namespace

namespace zlb::web {

uploader::uploader() = default;

// current_file.path is set only while a file part is open or could not be completed, since
// end_part clears it once the file is in the list. After a good finish nothing is unlinked and the
// files belong to whoever takes the list.
uploader::~uploader() {
  if (fd >= 0) ::close(fd);
  if (failed || !finished_) {
    if (!current_file.path.empty()) ::unlink(current_file.path.c_str());
    for (auto const& f : files) ::unlink(f.path.c_str());
  }
}

// The first failure wins, so later ones don't hide the cause.
void uploader::fail(char const* text) {
  if (failed) return;
  failed = true;
  error = text;
}

void uploader::init(websRec* req, char const* dir) {
  request = req;
  init(std::string(websGetVar(req, "CONTENT_TYPE", "")), dir);
}

void uploader::init(std::string const& content_type, char const* dir) {
  temp_dir = dir != nullptr ? dir : default_temp_dir();
  if (content_type.compare(0, 19, "multipart/form-data") != 0) {
    std::cout << "zlb::webs::uploader: content type not multipart form-data" << std::endl;
    fail("content type not multipart/form-data");
    return;
  }
  bool found = false;
  boundary = boundary_of(content_type, found);
  if (boundary.empty()) {
    std::cout << "zlb::webs::uploader: content invalid, can't find boundary string" << std::endl;
    fail("content invalid, can't find boundary string");
    return;
  }
  // Parts end at CR LF "--" boundary; the body begins as though a line had
  // just ended, so its first boundary needs no line end before it.
  delimiter = "\r\n--" + boundary;
  fallback.assign(delimiter.size() + 1, 0);
  fallback[0] = -1;
  // fallback[i] is the length of the longest beginning of the delimiter that also ends its first i
  // bytes, so a failed match resumes without reading bytes again. For "\r\n--B" each entry after
  // the first is 0: if a CR arrives after "\r\n-", the match drops to 0 and the CR counts as its
  // new first byte.
  for (std::size_t i = 1; i <= delimiter.size(); ++i) {
    int k = fallback[i - 1];
    while (k >= 0 && delimiter[static_cast<std::size_t>(k)] != delimiter[i - 1]) k = fallback[static_cast<std::size_t>(k)];
    fallback[i] = k + 1;
  }
  // With "\r\n--B" the count starts at 2 of 5, so a body that opens with "--B" completes the match
  // at its third byte.
  delim_match = 2;
  valid = true;
}

void uploader::process(unsigned char const* bytes, int length) {
  if (!valid || failed) return;
  for (int i = 0; i < length && !failed; ++i) step(bytes[i]);
}

// Only a body that stops inside a part's data is cut short. After the closing boundary the "--"
// does not fit the disposition pattern, so the state is back at seek_boundary and the upload
// passes.
void uploader::finish() {
  finished_ = true;
  if (failed || state != read_data) return;
  if (fd >= 0) ::close(fd);
  fd = -1;
  failed = true;
  std::cout << "zlb::web::uploader: premature file end" << std::endl;
  error = "premature file end";
}

void uploader::abandon() {
  if (!finished_) finish();
  // finish finds no fault when the body stopped between parts, so the failure is set here too;
  // without it the destructor would keep the files already complete.
  fail("premature file end");
}

bool uploader::match(unsigned char c, std::string const& pattern) {
  // White space is skipped only before the first matched character, which passes over the line end
  // behind a boundary or a header.
  if (match_index == 0 && std::isspace(c)) return false;
  if (c != static_cast<unsigned char>(pattern[static_cast<std::size_t>(match_index)])) {
    // A byte that does not fit gives up the part: the decoder ignores its rest and waits for the
    // next boundary.
    state = seek_boundary;
    match_index = 0;
    delim_match = 0;
    return false;
  }
  return static_cast<std::size_t>(++match_index) == pattern.size();
}

// The window holds the last four bytes with the newest at index 3, enough to recognise CR LF CR LF
// across chunks.
void uploader::shift_window(unsigned char c) {
  std::memmove(window, window + 1, 3);
  window[3] = c;
}

bool uploader::open_temp_file() {
  long t = static_cast<long>(std::time(nullptr));
  // The step depends on the directory name. For "/tmp" the bytes add up to 384, and 648 modulo 173
  // is 129, so the names tried are t, t - 129, t - 258 and so on.
  long step = 264;
  for (unsigned char c : temp_dir) step += c;
  step %= 173;
  // A step of 0 would try the same name each time.
  if (step == 0) step = 1;
  for (int i = 0; i < NAME_TRIES; ++i, t -= step) {
    const std::string name = temp_dir + "/ud" + std::to_string(static_cast<unsigned long>(t));
    struct stat st;
    if (::stat(name.c_str(), &st) == 0 || errno != ENOENT) continue;
    // Made here for this part alone: an existing file is never written.
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      current_file.path = name;
      out_count = 0;
      return true;
    }
    // EEXIST means the name was taken between the stat and the open, so the next one is tried.
    // Another error would most likely hit the other names too and ends the search.
    if (errno != EEXIST) break;
  }
  return false;
}

bool uploader::flush_out() {
  if (!zlb::os::write_all(fd, out_buffer, static_cast<std::size_t>(out_count))) return false;
  out_count = 0;
  return true;
}

void uploader::end_part() {
  // The delimiter was stored and counted along with the data, so its length comes off: "data"
  // followed by "\r\n--B" counts 9 bytes and leaves 4.
  long length = part_length - static_cast<long>(delimiter.size());
  if (length < 0) length = 0;
  if (is_file) {
    // Some delimiter bytes may already be on disk from an earlier flush, so the buffer is written
    // out first and the file then cut to length.
    const bool written = flush_out() && ::ftruncate(fd, length) == 0;
    ::close(fd);
    fd = -1;
    if (!written) {
      fail("cannot write temporary file");
      return;
    }
    current_file.size = static_cast<int>(length);
    files.push_back(current_file);
    // The list now owns the file. On the failure path above the path stays set, so the destructor
    // still removes it.
    current_file.path.clear();
  } else {
    current_field.value.resize(static_cast<std::size_t>(length));
    fields.push_back(current_field);
  }
}

void uploader::boundary_check(unsigned char c) {
  int k = delim_match;
  // A k of -1 means that not even the first delimiter byte fits, and the count becomes 0. On entry
  // delim_match is always below the delimiter's size, which keeps the index in range.
  while (k >= 0 && static_cast<unsigned char>(delimiter[static_cast<std::size_t>(k)]) != c)
    k = fallback[static_cast<std::size_t>(k)];
  delim_match = k + 1;
  if (static_cast<std::size_t>(delim_match) < delimiter.size()) return;
  // Only a boundary that ends data closes a part; one found while seeking just opens the next.
  if (state == read_data) end_part();
  match_index = 0;
  delim_match = 0;
  state = match_disposition;
}

// The header states return from the switch. Only seek_boundary and read_data fall out of it to the
// boundary check, so boundary text inside a header has no effect.
void uploader::step(unsigned char c) {
  switch (state) {
    case seek_boundary:
      break;
    case match_disposition:
      if (match(c, DISPOSITION)) {
        match_index = 0;
        part_name.clear();
        is_file = true;
        state = read_name;
      }
      return;
    case read_name:
      if (c == '"') {
        match_index = 0;
        state = match_filename;
      } else if (part_name.size() < NAME_MAX_LEN) {
        part_name += static_cast<char>(c);
      } else {
        fail("field name too long");
      }
      return;
    case match_filename:
      // A line end right after the name's closing quote means there is no file name, so the part
      // is a plain field.
      if (match_index == 0 && (c == '\n' || c == '\r')) {
        current_field.name = part_name;
        current_field.value.clear();
        is_file = false;
        // The window restarts with this line end as its newest byte, so an immediate blank line is
        // recognised as the end of the headers.
        std::memset(window, 0, 3);
        window[3] = c;
        match_index = 4;
        state = seek_headers_end;
      } else if (match(c, FILENAME)) {
        match_index = 0;
        state = read_filename;
        current_file = upload_file_info{};
        current_file.name = part_name;
      }
      return;
    case read_filename:
      if (c == '"') {
        match_index = 0;
        // No file chosen: the part is skipped.
        if (current_file.filename.empty()) {
          state = seek_boundary;
          delim_match = 0;
        } else {
          spaces = 0;
          state = match_content_type;
        }
      } else if (current_file.filename.size() < NAME_MAX_LEN) {
        current_file.filename += static_cast<char>(c);
      } else {
        fail("file name too long");
      }
      return;
    case match_content_type:
      if (match_index == 0 && std::isspace(c)) {
        if (spaces == 0) std::memset(window, 0, sizeof(window));
        shift_window(c);
        // CR LF before the type header makes two blanks. A third one, as in "\r\n\r", means the
        // headers are ending without a type, and the LF still to come completes the window.
        if (++spaces > 2) state = seek_headers_end;
      } else if (match(c, CONTENT_TYPE)) {
        state = read_content_type;
      }
      return;
    case read_content_type:
      if (std::isspace(c)) {
        std::memset(window, 0, 3);
        window[3] = c;
        match_index = 4;
        state = seek_headers_end;
      } else if (current_file.content_type.size() < NAME_MAX_LEN) {
        current_file.content_type += static_cast<char>(c);
      }
      return;
    case seek_headers_end:
      shift_window(c);
      // Headers end at CR LF CR LF or at two bare line feeds.
      if (c == '\n' && (window[2] == '\n' || std::memcmp(window, "\r\n\r\n", 4) == 0)) {
        part_length = 0;
        delim_match = 0;
        state = read_data;
        // The file is created only when its data begins, so a part skipped in its headers leaves
        // nothing on disk.
        if (is_file && !open_temp_file()) fail("cannot create temporary file");
      }
      return;
    case read_data:
      if (is_file) {
        // A full buffer is flushed before the byte is stored, so out_count is always a valid index
        // for the write.
        if (out_count == OUT_BUFFER && !flush_out()) {
          fail("cannot write temporary file");
          return;
        }
        out_buffer[out_count++] = static_cast<char>(c);
      } else {
        // The value also collects the delimiter's bytes until end_part cuts them, so the limit
        // allows for them and a value of exactly FIELD_MAX bytes still fits.
        if (current_field.value.size() >= FIELD_MAX + delimiter.size()) {
          fail("field value too large");
          return;
        }
        current_field.value += static_cast<char>(c);
      }
      ++part_length;
      break;
    default:
      return;
  }
  // The byte is stored before it is checked, because end_part counts on the whole delimiter being
  // in the data.
  boundary_check(c);
}

void upload_decode(std::list<upload_file_info>& files, std::list<upload_field>& fields, request& req, bool report,
                   char const* input_path, char const* temp_dir, int envc, char const** envp) {
  const int in = ::open(input_path != nullptr ? input_path : "", O_RDONLY | O_CLOEXEC);
  if (in < 0) throw error("input file error", zlb::os::system_error_text(errno));
  // This always throws, so the code after each call may rely on its condition not holding. It
  // closes the input first.
  auto failure = [&](char const* line, char const* where, char const* what) {
    ::close(in);
    if (report) req.out() << "<p>Failed, " << line << "</p>\n";
    throw error(where, what);
  };
  // Without a CONTENT_TYPE entry this text stays and fails the prefix check below.
  std::string type = "(NULL)";
  for (int i = 0; i < envc && envp != nullptr && envp[i] != nullptr; ++i) {
    if (std::strncmp(envp[i], "CONTENT_TYPE=", 13) == 0) {
      type = envp[i] + 13;
      break;
    }
  }
  if (type.compare(0, 19, "multipart/form-data") != 0)
    failure("content type not multipart/form-data.", "content type", "not multipart/form-data");
  bool found = false;
  if (boundary_of(type, found).empty())
    failure("boundary not found in content type", "content type", "boundary not found in content type");

  uploader decoder;
  decoder.init(type, temp_dir);
  files.clear();
  unsigned char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved at once, since later calls may change it.
      const int err = errno;
      failure("couldn't read the input.", "input file error", zlb::os::system_error_text(err).c_str());
    }
    if (n == 0) break;
    decoder.process(buffer, static_cast<int>(n));
    if (decoder.failed) {
      const std::string why = decoder.error;
      failure((why + ".").c_str(), "upload", why.c_str());
    }
  }
  ::close(in);
  // The state is tested before finish so that the exception can carry the name of the open part.
  if (decoder.decoder_state() == uploader::read_data) {
    // Its destructor removes the unfinished file and those before it.
    if (report) req.out() << "<p>Failed, EOF before file finished.</p>\n";
    throw error("EOF before file finished", decoder.current_name());
  }
  // Once finished, the decoder's destructor no longer removes the files, and the splice then moves
  // the entries to the caller.
  decoder.finish();
  files.splice(files.end(), decoder.files);
  fields.splice(fields.end(), decoder.fields);
}

// The first field of that name wins, and value is untouched when there is none.
bool GetField(std::list<upload_field> const& fields, std::string const& name, std::string& value) {
  for (auto const& f : fields) {
    if (f.name == name) {
      value = f.value;
      return true;
    }
  }
  return false;
}

uploader* get_uploader(request& req) {
  websRec* wp = req.engine_request();
  auto* u = wp != nullptr ? static_cast<uploader*>(websCGIStreamGetArg(wp)) : nullptr;
  // Claiming hands the files of a good upload to the handler; cleanup would otherwise delete them.
  if (u != nullptr) u->claimed = true;
  return u;
}

void register_upload_stream_path(char const* path) { register_upload_cgi_stream_handler(path); }
void register_cgi_spawn_path(char const* path) { websCGISpawnDefinePath(path); }
// The leading :: picks the global function; without it this one would call itself.
void set_upload_cgi_temp_path(char const* dir) { ::set_upload_cgi_temp_path(dir); }

}  // namespace zlb::web

void register_upload_cgi_stream_handler(char const* path) {
  websCGIStreamDefineHandler(path, create_cgi_stream, process_cgi_stream, finish_cgi_stream, cleanup_cgi_stream);
}

// The decoder is handed to the engine as an opaque handle and lives until cleanup_cgi_stream
// deletes it.
void* create_cgi_stream(websRec* wp) {
  auto* u = new zlb::web::uploader;
  u->init(wp, default_temp_dir().c_str());
  return u;
}

int process_cgi_stream(void* handle, websRec*, unsigned char* bytes, int length) {
  static_cast<zlb::web::uploader*>(handle)->process(bytes, length);
  // The whole chunk is reported as taken even after a failure; the error stays in the decoder for
  // the handler to read.
  return length;
}

void finish_cgi_stream(void* handle, websRec*) { static_cast<zlb::web::uploader*>(handle)->finish(); }

void cleanup_cgi_stream(void* handle) {
  auto* u = static_cast<zlb::web::uploader*>(handle);
  if (u == nullptr) return;
  // A body that never completed (cut, or refused as too large) leaves
  // nothing behind.
  if (!u->finished()) u->abandon();
  if (!u->claimed)
    for (auto const& f : u->files) ::unlink(f.path.c_str());
  delete u;
}

// Null goes back to the default directory. A decoder already set up keeps the one it was given in
// init.
void set_upload_cgi_temp_path(char const* dir) {
  delete temp_path;
  temp_path = dir != nullptr ? new std::string(dir) : nullptr;
}
