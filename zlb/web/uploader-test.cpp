// The multipart decoder: the same body cut into chunks of every kind gives
// the same fields and files, byte for byte; header forms it takes and
// parts it skips; temporary file names; and the whole-file decode with its
// failures.
#include "zlb/web/uploader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/testing/temp-root.h"

namespace {

using zlb::web::upload_field;
using zlb::web::upload_file_info;
using zlb::web::uploader;

// The tests assemble multipart bodies from small builders, feed them to a decoder and compare the
// fields and the files it wrote with what went in. Each test has its own temporary root. A decoder
// that finishes well leaves its files to the caller, so the tests unlink them; after a failure the
// directory must be empty once the decoder is destroyed. The later tests run the whole-file decode
// over a body stored on disk and also check the exceptions and the report text.
std::string slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Names with a leading dot are left out, which covers "." and "..". The failure tests use an empty
// result as proof that no temporary file is left.
std::vector<std::string> files_in(std::string const& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Bytes that hold line ends, "--" runs and the boundary text, but never
// CR LF "--" boundary.
std::string tricky(std::size_t n, std::string const& boundary, unsigned seed) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rnd(seed);
  // At least one letter from 'a' to 't' follows each piece before the next one, so "\r\n--" never
  // runs straight into the boundary text. The fourth piece is a delimiter with its last character
  // changed. The last one needs its explicit length of 4, since it starts with zero bytes.
  const std::string pieces[] = {"\r\n--", "--" + boundary, boundary, "\r\n--" + boundary.substr(0, boundary.size() - 1) + "!",
                                "\r\n\r\n", std::string("\0\0--", 4)};
  std::string out;
  while (out.size() < n) {
    const std::size_t run = rnd() % 300 + 1;
    for (std::size_t i = 0; i < run; ++i) out += static_cast<char>('a' + rnd() % 20);
    out += pieces[rnd() % 6];
  }
  // The loop overshoots, so the text is cut to exactly n bytes, perhaps in the middle of a piece.
  out.resize(n);
  return out;
}

// The line end given here applies to the headers only. The CR LF after the value is fixed because
// it belongs to the next delimiter, not to the value.
std::string field(std::string const& b, std::string const& name, std::string const& value, char const* eol = "\r\n") {
  return "--" + b + eol + "Content-Disposition: form-data; name=\"" + name + "\"" + eol + eol + value + "\r\n";
}

// Passing an empty headers string puts the blank line right after the disposition, which makes a
// file part without a type.
std::string file(std::string const& b, std::string const& name, std::string const& filename, std::string const& data,
                 std::string const& headers = "Content-Type: application/octet-stream\r\n") {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename + "\"\r\n" +
         headers + "\r\n" + data + "\r\n";
}

class Uploads : public ::testing::Test {
 protected:
  // The decoder creates files but not their directory, so it must exist before a test starts.
  Uploads() { ::mkdir(root_("/tmp").c_str(), 0700); }
  std::string tmp() const { return root_("/tmp"); }
  zt::platform::testing::temp_root root_;
};

TEST_F(Uploads, EveryChunkingGivesTheSameBytesInBodyOrder) {
  const std::string b = "----zt7";
  const std::string data = tricky(200000, b, 1), small = tricky(1500, b, 2);
  // With this boundary a real delimiter is CR LF, six dashes and "zt7". The value holds the same
  // with five dashes, so the match must fail late and recover. The zero byte and 0xff show that
  // values are not treated as C strings.
  const std::string value = std::string("v\r\n--") + b.substr(1) + std::string("\0\xff", 2);
  // The part "none" has an empty file name and must vanish from the results. The text before the
  // first boundary and after the closing one must not show up either.
  const std::string body = "preamble\r\n" + field(b, "first", value) + file(b, "img", "a.bin", data) +
                           field(b, "empty", "") + file(b, "none", "", "") + file(b, "doc", "b.txt", small, "Content-Type: text/plain; x=1\r\n") +
                           field(b, "last", "end") + "--" + b + "--\r\nepilogue";
  // Chunks of one byte split each header, delimiter and line end, while the last size hands over
  // the body in one call. The results must not depend on where a chunk ends.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{256}, std::size_t{1024}, body.size()}) {
    SCOPED_TRACE(chunk);
    {
      uploader u;
      u.init("multipart/form-data; boundary=" + b, tmp().c_str());
      for (std::size_t at = 0; at < body.size(); at += chunk)
        u.process(reinterpret_cast<unsigned char const*>(body.data() + at),
                  static_cast<int>(std::min(chunk, body.size() - at)));
      u.finish();
      ASSERT_TRUE(u.is_valid()) << u.error;
      std::vector<std::pair<std::string, std::string>> fields;
      for (auto const& f : u.fields) fields.emplace_back(f.name, f.value);
      EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"first", value}, {"empty", ""}, {"last", "end"}}));
      ASSERT_EQ(u.files.size(), 2u);
      auto const& img = u.files.front();
      auto const& doc = u.files.back();
      EXPECT_EQ(img.name, "img");
      EXPECT_EQ(img.filename, "a.bin");
      EXPECT_EQ(img.content_type, "application/octet-stream");
      EXPECT_EQ(img.size, static_cast<int>(data.size()));
      // EXPECT_TRUE keeps 200000 bytes of binary data out of the failure message.
      EXPECT_TRUE(slurp(img.path) == data);
      // The type is read up to the first white space, so "text/plain; x=1" keeps its semicolon and
      // loses the parameter.
      EXPECT_EQ(doc.content_type, "text/plain;");
      EXPECT_TRUE(slurp(doc.path) == small);
      struct stat st;
      ASSERT_EQ(::stat(img.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      for (auto const& f : u.files) ::unlink(f.path.c_str());
    }
    EXPECT_TRUE(files_in(tmp()).empty());
  }
}

// The skipped file fails at the letter after "Content-T", where 'r' stands in place of 'y'; the
// decoder then looks for the next boundary and still finds field "a". A file without any type
// header is taken, since its blank line comes straight after the file name. A body with no
// boundary is valid and empty.
TEST_F(Uploads, HeaderFormsAndTheBoundaryAsSent) {
  struct {
    char const* what;
    std::string type;
    std::string body;
    std::vector<std::string> fields;  // name=value
    int files;
  } const cases[] = {
      {"bare line feeds", "multipart/form-data; boundary=B", field("B", "a", "1", "\n") + "--B--", {"a=1"}, 0},
      {"a quoted boundary and a parameter", "multipart/form-data; boundary=\"B\"; charset=x",
       field("B", "a", "1") + "--B--", {"a=1"}, 0},
      {"another header before the type skips the file", "multipart/form-data; boundary=B",
       file("B", "f", "x.bin", "data", "Content-Transfer-Encoding: binary\r\n") + field("B", "a", "2") + "--B--",
       {"a=2"}, 0},
      {"a file part without a type", "multipart/form-data; boundary=B", file("B", "f", "x.bin", "data", "") + "--B--",
       {}, 1},
      {"no part at all", "multipart/form-data; boundary=B", "nothing here", {}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    uploader u;
    u.init(c.type, tmp().c_str());
    u.process(reinterpret_cast<unsigned char const*>(c.body.data()), static_cast<int>(c.body.size()));
    u.finish();
    ASSERT_TRUE(u.is_valid()) << u.error;
    std::vector<std::string> fields;
    for (auto const& f : u.fields) fields.push_back(f.name + "=" + f.value);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(static_cast<int>(u.files.size()), c.files);
    for (auto const& f : u.files) {
      EXPECT_EQ(slurp(f.path), "data");
      ::unlink(f.path.c_str());
    }
  }
}

// In the third case the second part's headers and blank line take 103 bytes, so a cut at 105
// leaves the two data bytes "cu". The first file was complete by then and must be removed as well.
TEST_F(Uploads, FailuresAndWhatTheyLeave) {
  struct {
    std::string type;
    std::string body;
    char const* error;
  } const cases[] = {
      {"text/plain", "", "content type not multipart/form-data"},
      {"multipart/form-data", "", "content invalid, can't find boundary string"},
      {"multipart/form-data; boundary=B", file("B", "f", "x", "complete") + file("B", "g", "y", "cut short").substr(0, 105),
       "premature file end"},
      {"multipart/form-data; boundary=B", field("B", "big", std::string(uploader::FIELD_MAX + 10, 'x')) + "--B--",
       "field value too large"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error);
    {
      uploader u;
      u.init(c.type, tmp().c_str());
      // When init has already refused the type, process ignores the bytes and finish keeps the
      // first error.
      u.process(reinterpret_cast<unsigned char const*>(c.body.data()), static_cast<int>(c.body.size()));
      u.finish();
      EXPECT_FALSE(u.is_valid());
      EXPECT_EQ(u.error, c.error);
    }
    // This check comes after the inner block because the decoder's destructor is what removes the
    // files.
    EXPECT_TRUE(files_in(tmp()).empty());
  }
  // A body that never completes leaves nothing either, wherever it stops.
  {
    uploader u;
    u.init("multipart/form-data; boundary=B", tmp().c_str());
    // There is no boundary behind the data, so the part is still open when the upload is
    // abandoned.
    const std::string body = file("B", "f", "x", "complete");
    u.process(reinterpret_cast<unsigned char const*>(body.data()), static_cast<int>(body.size()));
    u.abandon();
  }
  EXPECT_TRUE(files_in(tmp()).empty());
}

TEST_F(Uploads, TemporaryNamesCountDownFromTheTime) {
  // The trailing slash adds 47 to the byte sum and so changes the step. It is also kept in the
  // path, which then holds "//ud".
  for (std::string const& dir : {tmp(), tmp() + "/"}) {
    SCOPED_TRACE(dir);
    // This repeats the decoder's own arithmetic: 264 plus the bytes of the directory name, modulo
    // 173.
    long step = 264;
    for (unsigned char c : dir) step += c;
    step %= 173;
    const long before = static_cast<long>(std::time(nullptr));
    uploader u;
    u.init("multipart/form-data; boundary=B", dir.c_str());
    const std::string body = file("B", "f", "1", "a") + file("B", "g", "2", "b") + "--B--";
    u.process(reinterpret_cast<unsigned char const*>(body.data()), static_cast<int>(body.size()));
    u.finish();
    const long after = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(u.files.size(), 2u);
    const std::string first = u.files.front().path, second = u.files.back().path;
    // The files go only now: the first must still exist while the second is being named, or both
    // could get the same name.
    for (auto const& f : u.files) ::unlink(f.path.c_str());
    const std::string prefix = dir + "/ud";
    ASSERT_EQ(first.rfind(prefix, 0), 0u);
    // The time of the first part's file; the second counts down from it
    // when it came in the same second.
    const long t = std::stol(first.substr(prefix.size()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // If the clock moved on between the two parts, the second starts from the new second and finds
    // t + 1 free.
    if (second != prefix + std::to_string(t + 1)) {
      EXPECT_EQ(second, prefix + std::to_string(t - step));
    }
  }
}

class Decode : public Uploads {
 protected:
  // The input file lies in the same directory as the decoder's files, so a test must unlink it
  // before expecting that directory to be empty.
  std::string input(std::string const& body) {
    const std::string path = tmp() + "/input";
    std::ofstream(path, std::ios::binary) << body;
    return path;
  }
  std::ostringstream out_;
  // The request writes into out_, which lets the tests compare the report lines a page would show.
  zlb::web::request req_{&out_, nullptr, -1};
};

TEST_F(Decode, AWholeBodyFromItsFile) {
  const std::string data = tricky(5000, "B", 3);
  const std::string path = input(field("B", "a", "1") + file("B", "f", "x.bin", data) + "--B--\r\n");
  char const* env[] = {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=B", nullptr};
  std::list<upload_file_info> files;
  // The decode clears the file list but appends to the fields, so an entry from before the call
  // must survive.
  std::list<upload_field> fields{{"earlier", "kept"}};
  zlb::web::upload_decode(files, fields, req_, true, path.c_str(), tmp().c_str(), 2, env);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(slurp(files.front().path) == data);
  ::unlink(files.front().path.c_str());
  std::string value = "unchanged";
  EXPECT_TRUE(zlb::web::GetField(fields, "earlier", value));
  EXPECT_EQ(value, "kept");
  EXPECT_TRUE(zlb::web::GetField(fields, "a", value));
  EXPECT_EQ(value, "1");
  value = "unchanged";
  EXPECT_FALSE(zlb::web::GetField(fields, "missing", value));
  // A lookup that finds nothing leaves the caller's value as it was, so it can hold a default.
  EXPECT_EQ(value, "unchanged");
  EXPECT_EQ(out_.str(), "");
}

// For a body that ends inside a file, the exception's text is the name of the unfinished part,
// here "g", while the report line names no part.
TEST_F(Decode, FailuresThrowReportAndLeaveNoFile) {
  struct {
    char const* type;
    std::string body;
    char const* where;
    char const* what;
    char const* line;
  } const cases[] = {
      {"CONTENT_TYPE=text/plain", "", "content type", "not multipart/form-data",
       "<p>Failed, content type not multipart/form-data.</p>\n"},
      {"CONTENT_TYPE=multipart/form-data", "", "content type", "boundary not found in content type",
       "<p>Failed, boundary not found in content type</p>\n"},
      {"CONTENT_TYPE=multipart/form-data; boundary=B", file("B", "f", "x", "complete") + file("B", "g", "y", "cut short").substr(0, 105),
       "EOF before file finished", "g", "<p>Failed, EOF before file finished.</p>\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.where);
    // The stream is shared by the cases, so the report of the one before must be cleared.
    out_.str("");
    const std::string path = input(c.body);
    // The array has no null at its end; the count of 1 passed below is what bounds the search.
    char const* env[] = {c.type};
    std::list<upload_file_info> files;
    std::list<upload_field> fields;
    try {
      zlb::web::upload_decode(files, fields, req_, true, path.c_str(), tmp().c_str(), 1, env);
      ADD_FAILURE() << "no exception";
    } catch (zlb::web::error const& e) {
      EXPECT_EQ(e.where(), c.where);
      EXPECT_EQ(e.what(), c.what);
    }
    EXPECT_EQ(out_.str(), c.line);
    ::unlink(path.c_str());
    EXPECT_TRUE(files_in(tmp()).empty());
  }
  std::list<upload_file_info> files;
  std::list<upload_field> fields;
  try {
    // Opening the input comes first, so the missing file is reported before the null environment
    // matters.
    zlb::web::upload_decode(files, fields, req_, true, (tmp() + "/none").c_str(), tmp().c_str(), 0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (zlb::web::error const& e) {
    EXPECT_EQ(e.where(), "input file error");
  }
}

}  // namespace
