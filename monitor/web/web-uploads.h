// The pieces the file pages share and their tests reach: taking the files of
// an upload, the gate every changing upload passes, the backup's name, the
// phone-book loader and the provisioning archive's unpacking.
#pragma once

#include <ctime>
#include <functional>
#include <list>
#include <string>

#include "zlb/serial/modem-phone-book.h"
#include "zlb/web/error.h"
#include "zlb/web/request.h"
#include "zlb/web/uploader.h"

namespace zt::qnv::web::uploads {

// The rejections of the upload handlers (where-text, what-text).
inline constexpr char const* WHERE_UPLOAD = "file upload";
inline constexpr char const* WHERE_UPLOADED = "file uploaded";
inline constexpr char const* NO_FILE = "No file was located. Select before uploading.";
inline constexpr char const* NOT_ONE_FILE = "Not just one file";
inline constexpr char const* OVERSIZE = "Oversize file";
inline constexpr char const* NO_SPACE = "no space";
inline constexpr char const* INVALID_FILE = "Invalid file";
inline constexpr char const* PROCESSING_FAILED = "Processing failed";
// "certs" and "astaro" take files of at most this many bytes.
inline constexpr int SMALL_FILE_MAX = 20480;

struct upload {
  std::list<zlb::web::upload_file_info> files;
  std::list<zlb::web::upload_field> fields;
};

// The files and fields of the request: its uploader's when the body was
// streamed (an uploader that failed throws "file upload" with its own
// text), else the input file decoded into the unit's "/tmp".
void take(zlb::web::request& request, char const* input_path, int envc, char const** envp, upload& out);
// Exactly one file, else the "file uploaded" errors; the file.
zlb::web::upload_file_info const& one_file(upload const& u);
void delete_files(upload const& u);
// The unit's path of a file the upload made on this machine (under the
// root), for the managers, which take unit paths.
std::string as_unit_path(std::string const& path);

// Whether a request may change the unit through an upload: write permission
// (the server took it only as a POST of no other site's page). When not: the
// line "WEB: <what> refused: ...", the files of a streamed body deleted and
// HTTP 403; false.
bool writer_allowed(zlb::web::request& request, char const* what);

// "HOST-YYYYMMDD-HHMMSS.zcb" of the host name (at most 64 characters) and a
// local time.
std::string backup_file_name(std::string const& host, std::tm const& local);
// Deletes the files of the directory (a resolved path) whose name holds
// ".zcb" exactly once, at its end.
void delete_backups(std::string const& directory);

// The phone book's file loader. replace: the book's entries give way to the
// file's, but only when at least one line was accepted. Returns whether the
// file could be opened; error and message as the page gets them, and the
// number of lines that went into the book.
bool load_phone_book(std::string const& path, bool replace, zlb::serial::modem::phone_book& book, bool& error,
                     std::string& message, unsigned& accepted_lines);

// The provisioning request of a group code and a one-time password, both
// URL-encoded.
std::string provisioning_url(std::string const& host, std::string const& group, std::string const& otp);
// The provisioning archive: its one member the unit takes, unpacked into a
// fresh private directory under the unit's "/tmp" (links, devices and paths
// leaving the directory are never made). The member's path, or empty when
// the archive is unreadable or lacks it; directory is set to what must be
// removed afterwards (empty when none was made).
inline constexpr char const* PROVISIONING_MEMBER = "upgrade/common/orvalink/data.ovpn";
std::string unpack_provisioning(std::string const& archive, std::string& directory);
// Removes a directory tree the daemon made (a resolved path), never
// following a link out of it.
void remove_tree(std::string const& directory);

// The steps after a provisioning download; import is the SSL-VPN client
// import of the configuration file, applied is what a successful import
// changes and saves.
void provisioning_finished(bool success, std::string const& path,
                           std::function<bool(std::string const&)> const& import,
                           std::function<void()> const& applied);

}  // namespace zt::qnv::web::uploads
