// The file pages' pieces: the upload rejections, the backup's name and the
// clean-up of older backups, the phone-book loader over a stored book, and
// the provisioning archive's steps on prepared archives, hostile ones
// included.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/web/web-uploads.h"
#include "platform/root.h"
#include "platform/testing/temp-root.h"

namespace zt::qnv::web::uploads {
namespace {

namespace fs = std::filesystem;
namespace zm = zlb::serial::modem;

// ---- rejections ----------------------------------------------------------

TEST(upload_rejections, file_counts_give_the_where_and_what_texts) {
  upload none, two;
  // Default entries are enough, because the refusal depends on the number of files and not on
  // their paths.
  two.files.resize(2);
  struct {
    upload const* u;
    char const* what;
  } cases[] = {{&none, "No file was located. Select before uploading."}, {&two, "Not just one file"}};
  for (auto const& c : cases) {
    try {
      one_file(*c.u);
      // Reached only if one_file returns, so a list of the wrong length that is let through fails
      // here instead of passing unnoticed.
      ADD_FAILURE() << c.what;
    } catch (zlb::web::error const& e) {
      EXPECT_EQ(e.where(), "file uploaded");
      EXPECT_EQ(e.what(), c.what);
    }
  }
  upload one;
  one.files.resize(1);
  // The test never creates this file. one_file picks the single entry without looking at the disk.
  one.files.front().path = "/tmp/x";
  EXPECT_EQ(one_file(one).path, "/tmp/x");
}

TEST(upload_rejections, every_file_of_the_list_is_deleted) {
  zt::platform::testing::temp_root root;
  upload u;
  for (char const* name : {"/tmp/a", "/tmp/b"}) {
    // write takes the unit's path and puts the file under the temporary root, while the upload's
    // entry carries the real path that root() gives.
    root.write(name, "x");
    u.files.emplace_back();
    u.files.back().path = root(name);
  }
  delete_files(u);
  EXPECT_FALSE(fs::exists(root("/tmp/a")));
  EXPECT_FALSE(fs::exists(root("/tmp/b")));
}

TEST(upload_rejections, uploaded_paths_become_unit_paths) {
  zt::platform::testing::temp_root root;
  // A path under the root loses the root's prefix, and any other path comes back unchanged.
  EXPECT_EQ(as_unit_path(root("/tmp/ud1234")), "/tmp/ud1234");
  EXPECT_EQ(as_unit_path("/elsewhere/f"), "/elsewhere/f");
  // The text begins with the root's path, but the next character is 'x' and not '/'. A plain
  // prefix comparison would wrongly cut it to "x/f".
  EXPECT_EQ(as_unit_path(root.path() + "x/f"), root.path() + "x/f") << "a sibling of the root is not under it";
}

// ---- backups ---------------------------------------------------------------

TEST(backups, the_name_is_the_host_and_the_local_date_and_time) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 0 must print as 01. The one-digit fields
  // show the zero padding: 7, 3 and 9 become 070309.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(backup_file_name("gw1", t), "gw1-20260105-070309.zcb");
  // A host of 70 characters is cut to 64, and the date, time and ending stay whole.
  EXPECT_EQ(backup_file_name(std::string(70, 'h'), t), std::string(64, 'h') + "-20260105-070309.zcb");
}

TEST(backups, only_names_ending_in_one_zcb_are_deleted) {
  zt::platform::testing::temp_root root;
  // The directory also holds the pages themselves, so the match must be narrow. "twice.zcb.zcb"
  // has the ending twice, "a.zcbx" goes on after it and "zcb" has no dot, so all three stay.
  struct {
    char const* name;
    bool deleted;
  } cases[] = {{"gw1-20260105-070309.zcb", true}, {"old.zcb", true},     {"twice.zcb.zcb", false},
               {"index.asp", false},                {"a.zcbx", false},    {"zcb", false}};
  // The files are all in place before the single clean-up, so the ones that stay are tested next
  // to the ones that go.
  for (auto const& c : cases) root.write(std::string("/web/") + c.name, "x");
  delete_backups(root("/web"));
  for (auto const& c : cases) EXPECT_EQ(!fs::exists(root(std::string("/web/") + c.name)), c.deleted) << c.name;
}

// ---- the phone-book loader -------------------------------------------------

struct stored_book {
  // Declared before book, which takes a reference to it: members are built in this order and
  // destroyed in reverse, so the store outlives the book.
  zlb::configs::agent store{"/etc/config/qnv", 3, 5000, true, false, false};
  zm::phone_book book{store, "ss-modem-em-net-S0", 15};
  // Each create call is followed by a read, so the next one can build on what the store has just
  // delivered, and the entries are taken over last. The rounds therefore cannot be merged or
  // reordered. The temporary root must exist first: in a fresh one the book is empty, and in one
  // with a saved book it holds that book's entries.
  stored_book() {
    std::ostringstream log;
    book.CreateBaseConfigElements();
    store.read(log, false);
    book.CreateDynamicConfigElements();
    store.read(log, false);
    book.CreateDynamicDynamicConfigElements();
    store.read(log, false);
    book.ReadConfigurationElements();
  }
  // Every entry as "DIAL(description):host:port(text),..." in order.
  std::string shown() {
    // An entry ends in ';' and each of its addresses begins with ':'. Dial string 778 with no
    // description and one address with the text z comes out as "778():h8:65535(z);".
    std::string out;
    for (unsigned i = 0; i < book.Size(); ++i) {
      auto* e = book.GetEntry(i);
      out += e->dial_string + "(" + e->description + ")";
      for (unsigned j = 0; j < e->ConnectAddressSize(); ++j) {
        auto* a = e->GetConnectAddress(j);
        out += ":" + a->address.host + ":" + std::to_string(a->address.port) + "(" + a->text + ")";
      }
      out += ";";
    }
    return out;
  }
};

// Its port column holds letters, which is how the loader knows a header. The last case below shows
// the price: a first line "11,h,p1,x" is skipped as a header, with no error and nothing accepted.
constexpr char const* HEADER = "\"Dial String\",\"Connect Address\",\"Connect Port\",\"Description\"\n";

struct load_case {
  char const* what;
  std::string file;
  // With replace the old entries go only once a line has been accepted. "6,,,six" leaves 6 alone
  // in the book, while "1,2,3" or an empty file leaves "9(kept)" as it was.
  bool replace;
  std::string book;  // after the load, starting from "9(kept)"
  // Set as soon as one line is refused, even when others were loaded, so it has to be read
  // together with accepted.
  bool error;
  // Filled when the file as a whole is no use, as when it is empty. Refused lines are reported on
  // standard output and leave this blank.
  std::string message;
  unsigned accepted;
};

TEST(phone_book_loader, cases) {
  // The fourth field goes to the address if the line has one and to the entry if not:
  // "123,host.example,2001,Office" gives "123():host.example:2001(Office);" but "123,,,Office"
  // gives "123(Office);". A line needs four fields, though the last may be empty, and the highest
  // port is 65535.
  const load_case cases[] = {
      {"the export's header, then one address", std::string(HEADER) + "123,host.example,2001,Office\n", false,
       "9(kept);123():host.example:2001(Office);", false, "", 1},
      {"an entry without an address", "123,,,Office\n", false, "9(kept);123(Office);", false, "", 1},
      {"a dial string with ';' and a port too large refused, the rest loaded",
       "555;1,host,23,x\n777,h7,70000,y\n778,h8,65535,z\n", false, "9(kept);778():h8:65535(z);", true, "", 1},
      {"three fields refused", "1,2,3\n4,,,four\n", false, "9(kept);4(four);", true, "", 1},
      {"an empty last field is a field", "5,h5,23,\n", false, "9(kept);5():h5:23();", false, "", 1},
      {"quoted fields and CR LF as Python's csv writes them",
       "\"Dial String\",\"Connect Address\",\"Connect Port\",\"Description\"\r\n"
       "\"42\",\"h.example\",\"23\",\"say \"\"hi\"\", all\"\r\n",
       true, "42():h.example:23(say \"hi\", all);", false, "", 1},
      {"replace with accepted lines empties the book first", "6,,,six\n", true, "6(six);", false, "", 1},
      {"replace with every line refused keeps the book", "1,2,3\n", true, "9(kept);", true, "", 0},
      {"replace with an empty file keeps the book", "", true, "9(kept);", true, "Uploaded+file+is+empty", 0},
      {"control characters in a host or description refuse the line", "7,h\x01x,23,a\n8,h,23,b\x1b[0m\n9,,,now\n",
       false, "9(now);", true, "", 1},
      {"a last line without its end", "10,h,24,t", false, "9(kept);10():h:24(t);", false, "", 1},
      {"a ';' or '=' in a description, a host or a dial string refuses the line",
       "125,,,Desc;d=999\n126,evil;p=23,23,x\n127=1,,,y\n128,h,23,a=b\n129,,,ok\n", false, "9(kept);129(ok);", true,
       "", 1},
      {"a header-like first line only when its port has a letter", "11,h,p1,x\n", false, "9(kept);", false, "", 0},
  };
  for (auto const& c : cases) {
    zt::platform::testing::temp_root root;
    stored_book b;
    // The description comes before the dial string here, so this makes the "9(kept)" that the
    // expected books start from.
    b.book.AppendDialString("kept", "9");
    root.write("/tmp/pb.csv", c.file);
    bool error = false;
    std::string message;
    // Starts at a value that no case expects, so the loader has to set it itself, to 0 as well.
    unsigned accepted = 99;
    ::testing::internal::CaptureStdout();
    // True means that the file could be read. It stays true when lines, or even all of them, are
    // refused.
    EXPECT_TRUE(load_phone_book(root("/tmp/pb.csv"), c.replace, b.book, error, message, accepted)) << c.what;
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.shown(), c.book) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(accepted, c.accepted) << c.what;
  }
}

TEST(phone_book_loader, the_units_own_export_loads_back_the_same_book) {
  zt::platform::testing::temp_root root;
  stored_book from;
  // The quotes and the comma force the export to quote this field and double its inner quotes, and
  // the loader must undo both.
  from.book.AppendDialString("Plant \"north\", gate", "100");
  zm::ConnectAddressEntry a;
  a.SetAddress("first, main", zlb::tcpip::FQDNAddress("a.example", 23));
  from.book.AppendAddressToDialString("100", a);
  // The same object is changed and added again, this time with an empty text and the highest port.
  // Dial string 200 gets its address without an AppendDialString before it.
  a.SetAddress("", zlb::tcpip::FQDNAddress("10.0.0.2", 65535));
  from.book.AppendAddressToDialString("200", a);
  // The export writes straight to a real path, so its directory has to be there first.
  fs::create_directories(root("/tmp"));
  ASSERT_TRUE(zm::BuildCSVFile(from.book, root("/tmp/export.csv")));
  stored_book to;
  bool error = false;
  std::string message;
  unsigned accepted = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(load_phone_book(root("/tmp/export.csv"), true, to.book, error, message, accepted));
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(error) << root.read("/tmp/export.csv");
  EXPECT_EQ(to.shown(), from.shown());
}

TEST(phone_book_loader, lines_split_across_reads_stay_whole) {
  // Line ends fall on every offset of the 100-byte pieces.
  zt::platform::testing::temp_root root;
  stored_book b;
  std::string file;
  for (int i = 0; i < 15; ++i) file += std::to_string(100 + i) + ",host" + std::string(i * 3, 'x') + ",23,d\r\n";
  root.write("/tmp/pb.csv", file);
  bool error = false;
  std::string message;
  unsigned accepted = 0;
  EXPECT_TRUE(load_phone_book(root("/tmp/pb.csv"), false, b.book, error, message, accepted));
  EXPECT_FALSE(error);
  EXPECT_EQ(accepted, 15u);
}

TEST(phone_book_loader, ten_messages_then_one_line_and_silence) {
  zt::platform::testing::temp_root root;
  stored_book b;
  std::string file;
  // One field instead of four, so each of the twelve lines is refused, two more than get their own
  // message.
  for (int i = 0; i < 12; ++i) file += "bad" + std::to_string(i) + "\n";
  root.write("/tmp/pb.csv", file);
  bool error = false;
  std::string message;
  unsigned accepted = 0;
  ::testing::internal::CaptureStdout();
  load_phone_book(root("/tmp/pb.csv"), false, b.book, error, message, accepted);
  const std::string log = ::testing::internal::GetCapturedStdout();
  std::size_t lines = 0;
  // Stepping one past each hit lets the search go on. Without the step it would find the same
  // message for ever.
  for (std::size_t at = 0; (at = log.find("Phone Book: Problem parsing line .. ", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 10u);
  EXPECT_NE(log.find("Phone Book: More than 10 parsing errors, silently dropping further errors\n"),
            std::string::npos);
  // The lines after the limit leave no trace in the log, but they still count as errors.
  EXPECT_EQ(log.find("bad11"), std::string::npos);
  EXPECT_TRUE(error);
}

// The line is refused with its own message, and a saved book read back
// holds only what the file's accepted lines said.
TEST(phone_book_loader, a_line_with_a_separator_is_refused_with_its_message_and_never_saved) {
  zt::platform::testing::temp_root root;
  root.write("/tmp/pb.csv", "125,,,Desc;d=999\n130,,,plain\n");
  std::string log;
  {
    // The inner scope ends the first book and its store before the second pair is built, so what
    // the second shows can only have come from the saved file.
    stored_book b;
    bool error = false;
    std::string message;
    unsigned accepted = 0;
    ::testing::internal::CaptureStdout();
    load_phone_book(root("/tmp/pb.csv"), false, b.book, error, message, accepted);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(error);
    // Comes before the write, so that the store holds the book's final state when it is saved.
    b.book.finalise();
    std::ostringstream out;
    EXPECT_TRUE(b.store.write(out, false, false));
  }
  EXPECT_NE(log.find("Phone Book: A ';' or '=' in the line .. 125,,,Desc;d=999\n"), std::string::npos) << log;
  // Opens the same configuration path again. If the refused line had been stored, its "d=999"
  // could come back here as a setting of its own, but only 130 is found.
  stored_book again;
  EXPECT_EQ(again.shown(), "130(plain);");
}

TEST(phone_book_loader, a_missing_file_is_not_opened) {
  zt::platform::testing::temp_root root;
  stored_book b;
  bool error = false;
  std::string message;
  unsigned accepted = 0;
  // The one case here where the loader returns false: there was no file to read. The error flag is
  // set as well.
  EXPECT_FALSE(load_phone_book(root("/tmp/none.csv"), true, b.book, error, message, accepted));
  EXPECT_TRUE(error);
}

// ---- provisioning ----------------------------------------------------------

TEST(provisioning, the_request_encodes_both_words) {
  // The '&' and '=' in the password would otherwise begin another parameter of the query, so they
  // become %26 and %3D. The blank becomes %20, not '+', and the '/' becomes %2F.
  EXPECT_EQ(provisioning_url("p.example", "G1", "x&y=z /"),
            "https://p.example/endpoints/api/manager/auto/?groupcode=G1&otp=x%26y%3Dz%20%2F"
            "&requestedconfigversion=1.0");
}

struct member {
  member(std::string n, char t, std::string d, std::string l = "")
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)) {}
  std::string name;
  // The tar type flag: '0' is a regular file and '2' a symbolic link, whose target is in link.
  char type;
  std::string data;
  std::string link;
};

std::string tar_of(std::vector<member> const& members) {
  std::string out;
  for (auto const& m : members) {
    // A tar header is one block of 512 bytes. Starting from zeros leaves the unused fields empty
    // and ends the shorter names.
    std::string h(512, '\0');
    std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    // Numbers are octal text: eleven digits and a zero byte fill the twelve bytes of the size
    // field.
    std::snprintf(&h[124], 12, "%011zo", m.data.size());
    std::snprintf(&h[136], 12, "%011o", 0);
    h[156] = m.type;
    std::memcpy(&h[157], m.link.data(), std::min<std::size_t>(m.link.size(), 100));
    // The literal is in two parts because "\000" would be read as a single character. Together
    // they give the eight bytes of the magic and the version.
    std::memcpy(&h[257], "ustar\0" "00", 8);
    // The checksum is taken with its own field full of blanks, so every other field must be
    // written before this point.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    // Added as unsigned bytes, since a signed char would subtract values above 127.
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    h[155] = ' ';
    out += h + m.data;
    // Rounds up to whole blocks: a member of 30 bytes after its header makes 542, which becomes
    // 1024. A member without data adds nothing after its header.
    out.resize((out.size() + 511) / 512 * 512, '\0');
  }
  // Two blocks of zeros mark the end of the archive.
  out.resize(out.size() + 1024, '\0');
  return out;
}

// Takes a real path, unlike the root's write, so callers pass root(...). gzclose writes out what
// is still buffered, so the file is complete only after it.
void gzip_to(std::string const& path, std::string const& data) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
  gzclose(f);
}

struct provisioning_case {
  char const* what;
  // When false, an empty plain file is stored and members is not used.
  bool gzip;
  std::vector<member> members;
  char const* log;  // the one "Orvalink: " line
  bool imported;
};

TEST(provisioning, the_steps_on_prepared_archives) {
  const std::string ovpn = "client\nremote vpn.example 1194\n";
  // An empty file, a missing member, a member that is a link and names that climb out of the
  // directory all end in the same message, as none of them leaves a configuration to import.
  const provisioning_case cases[] = {
      {"a good archive", true, {{"upgrade/common/orvalink/data.ovpn", '0', ovpn}}, "Configuration downloaded", true},
      {"an empty file", false, {}, "Empty configuration file downloaded", false},
      {"no such member", true, {{"upgrade/common/other.txt", '0', "x"}}, "Empty configuration file downloaded",
       false},
      {"the member as a link out", true,
       {{"upgrade/common/orvalink/data.ovpn", '2', "", "/etc/passwd"}}, "Empty configuration file downloaded", false},
      {"a member leaving the directory", true,
       {{"../../outside.ovpn", '0', "evil"}, {"upgrade/common/orvalink/../../../../escape", '0', "evil"}},
       "Empty configuration file downloaded", false},
      // The link is never made: the member lands in the work directory.
      {"a link to a directory, then a member through it", true,
       {{"upgrade", '2', "", "/tmp/elsewhere"}, {"upgrade/common/orvalink/data.ovpn", '0', ovpn}},
       "Configuration downloaded", true},
  };
  for (auto const& c : cases) {
    zt::platform::testing::temp_root root;
    // The directory really exists, so a link that was followed would leave a visible file in it.
    fs::create_directories(root("/tmp/elsewhere"));
    const std::string archive = "/tmp/download.7";
    if (c.gzip)
      gzip_to(root(archive), tar_of(c.members));
    else
      root.write(archive, "");
    std::string imported_text;
    bool applied = false;
    ::testing::internal::CaptureStdout();
    provisioning_finished(
        true, archive,
        [&](std::string const& path) {
          // The callback is given a unit path and has to map it to the real one. It reads the text
          // at once, because the work directory is gone by the time provisioning_finished returns.
          std::ifstream in(zt::platform::unit_path(path));
          std::stringstream s;
          s << in.rdbuf();
          imported_text = s.str();
          return true;
        },
        [&] { applied = true; });
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, std::string("Orvalink: ") + c.log + "\n") << c.what;
    EXPECT_EQ(applied, c.imported) << c.what;
    EXPECT_EQ(imported_text, c.imported ? ovpn : "") << c.what;
    // Nothing left behind, and nothing written outside.
    std::vector<std::string> left;
    for (auto const& e : fs::recursive_directory_iterator(root.path())) left.push_back(e.path().string());
    // Just these two directories may remain, so the archive, the work directory and any file that
    // escaped within the root would each show up here. The order is fixed, as a directory is
    // listed before what it holds.
    EXPECT_EQ(left, std::vector<std::string>({root("/tmp"), root("/tmp/elsewhere")})) << c.what;
  }
}

TEST(provisioning, a_refused_import_and_a_failed_download) {
  zt::platform::testing::temp_root root;
  fs::create_directories(root("/tmp"));
  gzip_to(root("/tmp/download.1"), tar_of({{"upgrade/common/orvalink/data.ovpn", '0', "x"}}));
  bool applied = false;
  ::testing::internal::CaptureStdout();
  // The import says no, so the apply step must not run even though the download and the unpacking
  // went well.
  provisioning_finished(true, "/tmp/download.1", [](std::string const&) { return false; }, [&] { applied = true; });
  // A failed download comes with no path. Its import would say yes, so applied staying false shows
  // that the steps stopped before it.
  provisioning_finished(false, "", [](std::string const&) { return true; }, [&] { applied = true; });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Orvalink: Problem interpreting the downloaded configuration\n"
            "Orvalink: Unable to download configuration file\n");
  EXPECT_FALSE(applied);
  // The archive is removed after a refused import too, not just after a successful one.
  EXPECT_FALSE(fs::exists(root("/tmp/download.1")));
}

}  // namespace
}  // namespace zt::qnv::web::uploads
