// Form uploads (multipart/form-data bodies): the streaming decoder that the
// engine feeds chunk by chunk for the stream paths, the decode of a whole
// body held in a CGI input file, and the registrations that bind them to
// the engine. File parts land in temporary files that hold exactly the
// file's bytes; the handler removes them after a successful upload.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "zlb/web/error.h"
#include "zlb/web/request.h"

struct websRec;

namespace zlb::web {

struct upload_field {
  std::string name;
  std::string value;  // any byte values
};

struct upload_file_info {
  std::string name;          // the form field
  std::string filename;      // as the client sent it
  std::string path;          // the temporary file
  std::string content_type;  // up to its first white space; empty when none
  int size = 0;
};

class uploader {
 public:
  // A field value may hold this much; a larger one fails the upload.
  static constexpr std::size_t FIELD_MAX = 64 * 1024;
  static constexpr int OUT_BUFFER = 1024;

  enum states {
    seek_boundary,
    match_disposition,
    read_name,
    match_filename,
    read_filename,
    match_content_type,
    read_content_type,
    seek_headers_end,
    read_data
  };

  uploader();
  // Removes the temporary files when the upload failed or never ended.
  ~uploader();
  uploader(uploader const&) = delete;
  uploader& operator=(uploader const&) = delete;

  // Takes the boundary from the request's "CONTENT_TYPE".
  void init(websRec* request, char const* temp_dir);
  // The same from a content type given as text.
  void init(std::string const& content_type, char const* temp_dir);
  void process(unsigned char const* bytes, int length);
  // The body is complete: a body that ended inside a part fails.
  void finish();
  bool is_valid() const { return valid && !failed; }
  // The upload was finished (complete or failed).
  bool finished() const { return finished_; }
  // The body will never complete: the upload fails.
  void abandon();
  // The form field of the file part being decoded (empty before any).
  std::string const& current_name() const { return current_file.name; }
  // The decoder's state (states).
  int decoder_state() const { return state; }

  bool valid = false;
  bool failed = false;
  // A handler took the upload (get_uploader): its files are the handler's.
  // Files of an upload no handler took (a request refused before its
  // program ran) are removed with the uploader.
  bool claimed = false;
  std::string error;
  std::list<upload_file_info> files;
  std::list<upload_field> fields;

 private:
  void fail(char const* text);
  void step(unsigned char c);
  bool match(unsigned char c, std::string const& pattern);
  void boundary_check(unsigned char c);
  void shift_window(unsigned char c);
  bool open_temp_file();
  bool flush_out();
  void end_part();

  std::string boundary;
  std::string delimiter;      // CR LF "--" boundary
  std::vector<int> fallback;  // of the delimiter's matcher
  int delim_match = 0;
  websRec* request = nullptr;
  std::string temp_dir;
  char out_buffer[OUT_BUFFER];
  int out_count = 0;
  int match_index = 0;
  long part_length = 0;
  int fd = -1;
  upload_file_info current_file;
  upload_field current_field;
  std::string part_name;
  bool is_file = true;
  int state = seek_boundary;
  unsigned char window[4] = {0, 0, 0, 0};  // the last header bytes
  int spaces = 0;                          // white space after a file name
  bool finished_ = false;
};

// Decodes a whole body held in a file; the content type is the CGI
// environment's CONTENT_TYPE. Throws zlb::web::error (with report, the
// reason also goes to the request's stream as "<p>Failed, ...</p>"); a
// failed decode leaves no temporary file. Decoded fields are appended to
// fields; files is emptied first.
void upload_decode(std::list<upload_file_info>& files, std::list<upload_field>& fields, request& req, bool report,
                   char const* input_path, char const* temp_dir, int envc, char const** envp);
// The first field of the name; false (value unchanged) when none.
bool GetField(std::list<upload_field> const& fields, std::string const& name, std::string& value);
// The uploader of a request whose body went to a stream; null otherwise.
uploader* get_uploader(request& req);

void register_upload_stream_path(char const* path);
void register_cgi_spawn_path(char const* path);
void set_upload_cgi_temp_path(char const* dir);

}  // namespace zlb::web

// The engine's stream hooks of the uploader.
void register_upload_cgi_stream_handler(char const* path);
void* create_cgi_stream(websRec* wp);
int process_cgi_stream(void* handle, websRec* wp, unsigned char* bytes, int length);
void finish_cgi_stream(void* handle, websRec* wp);
void cleanup_cgi_stream(void* handle);
void set_upload_cgi_temp_path(char const* dir);
