// Tar extraction: archives made by GNU tar, hand-built archives for the
// header rules, and hostile archives that try to write outside the target.
#include "zlb/untar/untar.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "platform/testing/temp-root.h"

namespace fs = std::filesystem;
using bytes = std::vector<unsigned char>;

// POSIX leaves the declaration of environ to the program; run_tar passes it on, so tar runs with
// the test's own environment.
extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// must tell the two apart also asks fs::exists.
std::string slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(std::string const& path, std::string const& content) {
  fs::create_directories(fs::path(path).parent_path());
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // a caller starts tar or an extraction.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bytes load(std::string const& path) {
  std::string s = slurp(path);
  return bytes(s.begin(), s.end());
}

// Runs GNU tar with an argument vector; true when it succeeded.
bool run_tar(std::vector<std::string> args) {
  args.insert(args.begin(), "tar");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which was taken by value and must not change from
  // here until the child is started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // The p variant looks tar up along PATH. Failure comes back as the return value, not as -1 with
  // errno.
  if (posix_spawnp(&pid, "tar", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // An end by a signal counts as failure too, not only a non-zero exit status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a tree holds: each relative path with "d" for a directory, "l" for a
// link, or "f" and the file's bytes.
std::map<std::string, std::string> tree(std::string const& root) {
  // The map orders entries by path, so two trees compare equal whatever order their directories
  // list them in.
  std::map<std::string, std::string> out;
  for (auto const& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // This must come before is_directory, which follows links and would call a link to a directory
    // "d". A FIFO would fall through to slurp and block there, so the tree passed in must hold
    // none.
    if (e.is_symlink())
      out[rel] = "l";
    else if (e.is_directory())
      out[rel] = "d";
    else
      out[rel] = "f" + slurp(e.path().string());
  }
  return out;
}

// One hand-built archive entry.
struct entry {
  entry(std::string n, char t = '0', std::string d = "", std::string l = "")
      : name(std::move(n)), type(t), data(std::move(d)), link(std::move(l)) {}
  std::string name;
  char type;
  std::string data;
  std::string link;  // link target for types 1 and 2
};

// Builds a ustar header that passes checksum_ok. The checksum covers the other fields, so it has
// to be filled in last.
bytes header_block(entry const& e, std::size_t size) {
  bytes h(512, 0);
  // A name of exactly 100 characters fills the field with no NUL after it; a longer one is cut.
  std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
  std::snprintf(reinterpret_cast<char*>(&h[100]), 8, "%07o", 0644);
  std::snprintf(reinterpret_cast<char*>(&h[108]), 8, "%07o", 0);
  std::snprintf(reinterpret_cast<char*>(&h[116]), 8, "%07o", 0);
  // Eleven octal digits and the NUL fill the twelve bytes: a size of 1000 becomes 00000001750.
  std::snprintf(reinterpret_cast<char*>(&h[124]), 12, "%011zo", size);
  std::snprintf(reinterpret_cast<char*>(&h[136]), 12, "%011o", 0);
  h[156] = static_cast<unsigned char>(e.type);
  std::memcpy(&h[157], e.link.data(), std::min<std::size_t>(e.link.size(), 100));
  // The literal is in two pieces so that the escape ends after \0; written as one, \000 would be a
  // single byte. The result is "ustar", a NUL and the version "00".
  std::memcpy(&h[257], "ustar\0" "00", 8);
  unsigned sum = 0;
  // The checksum field counts as eight spaces while summing, as checksum_ok counts it when
  // reading.
  std::memset(&h[148], ' ', 8);
  for (unsigned char c : h) sum += c;
  // Six digits always suffice: 512 bytes of 255 add up to 130560, which is 377000 in octal.
  std::snprintf(reinterpret_cast<char*>(&h[148]), 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// Entries, each padded to whole blocks, and the two closing zero blocks.
bytes archive(std::vector<entry> const& entries, bool close = true) {
  bytes out;
  for (auto const& e : entries) {
    bytes h = header_block(e, e.data.size());
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
    // Rounds up to a whole block: a header and 3 data bytes make 515, and (515 + 511) / 512 * 512
    // gives 1024. With no data, 512 stays 512. An entry with 1 to 512 data bytes thus takes 1024
    // bytes, which the offsets in the tests below count on.
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  // Zero blocks lack the magic, which is how the reader notices the end.
  if (close) out.resize(out.size() + 1024, 0);
  return out;
}

class Untar : public ::testing::Test {
 protected:
  // Declared ahead of the two paths because their initialisers call it, and members are
  // initialised in order of declaration.
  zt::platform::testing::temp_root tmp;
  std::string target = tmp("/target");
  std::string outside = tmp("/outside");

  void SetUp() override {
    fs::create_directories(target);
    fs::create_directories(outside);
  }

  std::string in_target(std::string const& rel) { return target + "/" + rel; }

  // The default name keeps the archive out of the target, where it would show up in tree(target).
  // Saving again under the same name replaces the earlier archive.
  std::string save(bytes const& data, std::string const& name = "/a.tar") {
    std::string path = tmp(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char const*>(data.data()), data.size());
    return path;
  }
};

// ---- archives made by GNU tar ------------------------------------------

struct tar_format {
  // Serves both as the value of tar's --format option and as the suffix of the test's name.
  char const* name;
};

class GnuTar : public Untar, public ::testing::WithParamInterface<tar_format> {
 protected:
  std::string source = tmp("/source");

  // The sizes are chosen around the block length: 1000 bytes need padding, 512 fill a block
  // exactly, and the empty file has no data block. The file with all 256 byte values would show
  // any handling of data as text.
  void make_source() {
    spill(source + "/pages/index.html", std::string(1000, 'x'));
    spill(source + "/pages/style.css", "body { color: red }\n");
    std::string every;
    for (int i = 0; i < 256; ++i) every += static_cast<char>(i);
    spill(source + "/bin/every-byte", every);
    spill(source + "/block", std::string(512, 'b'));
    spill(source + "/empty", "");
    spill(source + "/deep/er/and/deeper/file.txt", "deep\n");
    fs::create_directories(source + "/empty-dir");
    fs::create_symlink("pages/index.html", source + "/link");
  }

  std::map<std::string, std::string> expected() {
    auto t = tree(source);
    t.erase("link");  // links are never extracted
    return t;
  }
};

TEST_P(GnuTar, UnpacksByteIdenticalFromFileAndFromMemory) {
  make_source();
  std::string tar = tmp("/made.tar");
  // Archiving "." gives names that start with "./", so the "." component has to be skipped on
  // extraction.
  ASSERT_TRUE(run_tar({std::string("--format=") + GetParam().name, "-cf", tar, "-C", source, "."}));

  zlb::untar::from_file(target, tar.c_str());
  EXPECT_EQ(tree(target), expected());

  std::string second = tmp("/second");
  fs::create_directories(second);
  bytes data = load(tar);
  zlb::untar::from_memory(second, data.data(), data.size());
  EXPECT_EQ(tree(second), expected());
}

TEST_P(GnuTar, ExtractsOverAnEarlierCopy) {
  make_source();
  // The earlier copy is longer than the 1000 bytes that replace it, so a file that was not
  // shortened would keep a tail of 'o' and fail the comparison.
  spill(in_target("pages/index.html"), std::string(5000, 'o'));
  std::string tar = tmp("/made.tar");
  ASSERT_TRUE(run_tar({std::string("--format=") + GetParam().name, "-cf", tar, "-C", source, "."}));
  zlb::untar::from_file(target, tar.c_str());
  EXPECT_EQ(tree(target), expected());
}

INSTANTIATE_TEST_SUITE_P(Formats, GnuTar, ::testing::Values(tar_format{"ustar"}, tar_format{"gnu"}, tar_format{"posix"}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST_F(Untar, LongPathsKeepTheirPlaceOrAreLeftOut) {
  std::string source = tmp("/source");
  // The two directory names with their slash come to 121 characters, too long for the 100-byte
  // name field, though each fits by itself.
  std::string dir = source + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  spill(dir + "/page.html", "long\n");
  spill(source + "/page.html", "short\n");
  std::string ustar = tmp("/u.tar"), gnu = tmp("/g.tar");
  ASSERT_TRUE(run_tar({"--format=ustar", "-cf", ustar, "-C", source, "."}));
  ASSERT_TRUE(run_tar({"--format=gnu", "-cf", gnu, "-C", source, "."}));

  // ustar splits the path into prefix and name: the file lands where it
  // belongs and does not overwrite the top-level page of the same name.
  zlb::untar::from_file(target, ustar.c_str());
  EXPECT_EQ(tree(target), tree(source));

  // GNU keeps it in a long-name record; the cut header name is not used.
  std::string second = tmp("/second");
  fs::create_directories(second);
  zlb::untar::from_file(second, gnu.c_str());
  EXPECT_EQ(slurp(second + "/page.html"), "short\n");
  EXPECT_FALSE(fs::exists(second + dir.substr(source.size()) + "/page.html"));
  // The outer directory's name still fits the header and is created; the inner one needs a
  // long-name record, so it is left out along with its file.
  EXPECT_EQ(tree(second), (std::map<std::string, std::string>{{"page.html", "fshort\n"}, {std::string(60, 'd'), "d"}}));
}

TEST_F(Untar, NameFillingTheWholeFieldIsKeptWhole) {
  std::string name(100, 'n');
  bytes a = archive({{name, '0', "full"}});
  zlb::untar::from_memory(target, a.data(), a.size());
  EXPECT_EQ(slurp(in_target(name)), "full");
}

// ---- the header and block rules ---------------------------------------

TEST_F(Untar, DirectoryAndFileWithPaddingNotWritten) {
  std::string page(1000, 'p');
  bytes a = archive({{"pages/", '5'}, {"pages/index.html", '0', page}});
  // Header of the directory, header of the file, 1000 bytes padded to 1024, and the two closing
  // blocks.
  ASSERT_EQ(a.size(), 512u + 512 + 1024 + 1024);
  zlb::untar::from_memory(target, a.data(), a.size());
  EXPECT_TRUE(fs::is_directory(in_target("pages")));
  EXPECT_EQ(slurp(in_target("pages/index.html")), page);
}

TEST_F(Untar, ModesFollowTheCreationMask) {
  // The mask belongs to the whole process, so it is put back before the results are looked at.
  mode_t old = umask(022);
  bytes a = archive({{"d/", '5'}, {"p/q/f", '0', "x"}});
  zlb::untar::from_memory(target, a.data(), a.size());
  // This mask leaves 0200 of 0777. Such a directory cannot be searched, so make_directories adds
  // 0300 to x and x/y, giving 0300, while z as the last component stays at 0200.
  umask(0577);
  bytes b = archive({{"x/y/z/", '5'}});
  zlb::untar::from_memory(target, b.data(), b.size());
  umask(old);
  auto mode = [&](std::string const& rel) {
    struct stat st;
    EXPECT_EQ(lstat(in_target(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("d"), 0755u);
  EXPECT_EQ(mode("p"), 0755u);
  EXPECT_EQ(mode("p/q"), 0755u);
  EXPECT_EQ(mode("p/q/f"), 0644u);
  // Directories on the way stay usable by the owner; the last keeps the mask.
  EXPECT_EQ(mode("x"), 0300u);
  EXPECT_EQ(mode("x/y"), 0300u);
  EXPECT_EQ(mode("x/y/z"), 0200u);
}

TEST_F(Untar, AlteredChecksumStopsWithTheEarlierEntriesKept) {
  bytes a = archive({{"first", '0', "one"}, {"second", '0', "two"}, {"third", '0', "three"}});
  // The first entry takes 1024 bytes. Flipping the lowest bit of an octal digit gives another
  // octal digit, so the field still reads as a number, but one that is off by 32768.
  a[1024 + 148] ^= 1;  // the second header's checksum field
  for (bool from_file : {false, true}) {
    fs::remove_all(target);
    fs::create_directories(target);
    try {
      if (from_file)
        zlb::untar::from_file(target, save(a).c_str());
      else
        zlb::untar::from_memory(target, a.data(), a.size());
      ADD_FAILURE() << "no error";
    } catch (zlb::untar::error const& e) {
      EXPECT_EQ(e.message(), "invalid header checksum");
      std::ostringstream s;
      s << e;
      EXPECT_EQ(s.str(), "untar: invalid header checksum");
    }
    EXPECT_EQ(slurp(in_target("first")), "one");
    EXPECT_FALSE(fs::exists(in_target("second")));
    EXPECT_FALSE(fs::exists(in_target("third")));
  }
}

TEST_F(Untar, CorruptedHeaderBytesFailTheChecksum) {
  bytes a = archive({{"f", '0', "data"}});
  // Raises the sum of the bytes by one while the stored checksum stays the same.
  a[0] = 'g';  // the name, not the checksum field
  EXPECT_THROW(zlb::untar::from_memory(target, a.data(), a.size()), zlb::untar::error);
  EXPECT_FALSE(fs::exists(in_target("g")));
}

// Archives cut at various points end cleanly with what was complete. The
// memory areas are exactly as long as the cut, so a read past them shows up
// under AddressSanitizer.
TEST_F(Untar, CutArchivesEndCleanly) {
  std::string big(1000, 'b');
  // Without closing blocks the layout is: header of a at 0, its data at 512, header of big at
  // 1024, its data from 1536 to 2560. A cut at 2051 therefore leaves 515 bytes of big.
  bytes whole = archive({{"a", '0', "aaa"}, {"big", '0', big}}, false);
  struct cut {
    std::size_t size;
    bool big_exists;
    std::size_t big_size;
  } cuts[] = {
      {whole.size(), true, 1000},        // no closing zero blocks
      {1024 + 512 + 600, true, 600},     // data cut inside the first data block
      {1024 + 512 + 512 + 3, true, 515},  // cut just after a block boundary
      {1024 + 512, true, 0},             // header only
      {1024 + 300, false, 0},            // header cut short
  };
  for (auto const& c : cuts) {
    SCOPED_TRACE(c.size);
    for (bool from_file : {false, true}) {
      fs::remove_all(target);
      fs::create_directories(target);
      bytes part(whole.begin(), whole.begin() + c.size);
      if (from_file)
        zlb::untar::from_file(target, save(part).c_str());
      else
        zlb::untar::from_memory(target, part.data(), part.size());
      EXPECT_EQ(slurp(in_target("a")), "aaa");
      // Checked apart from the content, since slurp gives an empty string both for a missing file
      // and for the empty one left by the header-only cut.
      EXPECT_EQ(fs::exists(in_target("big")), c.big_exists);
      if (c.big_exists) {
        EXPECT_EQ(slurp(in_target("big")), big.substr(0, c.big_size));
      }
    }
  }
}

TEST_F(Untar, BlockWithoutMagicEndsTheArchive) {
  bytes a = archive({{"a", '0', "1"}, {"b", '0', "2"}});
  // The stored checksum no longer matches either, yet no exception is expected: the missing magic
  // has to end the archive before the checksum is judged.
  std::memset(&a[1024 + 257], 0, 5);
  zlb::untar::from_memory(target, a.data(), a.size());
  EXPECT_TRUE(fs::exists(in_target("a")));
  EXPECT_FALSE(fs::exists(in_target("b")));
}

TEST_F(Untar, OtherEntryTypesArePassedOverWithTheirData) {
  // A FIFO entry with data blocks of its own: they must not be read as
  // headers, and the entries after them are still extracted.
  entry odd{"fifo", '6', std::string(700, 'h')};
  // A complete entry with a valid checksum. If the FIFO's data were taken for headers, "planted"
  // would be extracted and the tree comparison would fail.
  bytes inner = archive({{"planted", '0', "no"}}, false);
  odd.data = std::string(inner.begin(), inner.end());
  bytes a = archive({{"lnk", '2', "", "/etc/passwd"}, {"hard", '1', "", "outside"}, odd, {"after", '0', "yes"}});
  zlb::untar::from_memory(target, a.data(), a.size());
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"after", "fyes"}}));
}

TEST_F(Untar, DirectoryProblemsAreReportedAndExtractionGoesOn) {
  spill(in_target("plain"), "a file");
  // In the first entry "plain" is a directory on the way, which gives ENOTDIR; in the second it is
  // the last component, which gives EEXIST.
  bytes a = archive({{"plain/sub/f", '0', "x"}, {"plain/", '5'}, {"ok", '0', "fine"}});
  ::testing::internal::CaptureStdout();
  zlb::untar::from_memory(target, a.data(), a.size());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, std::string("untar: path `plain' contains a file: ") + std::strerror(ENOTDIR) + "\n" +
                     "untar: path `plain' contains a file: " + std::strerror(EEXIST) + "\n");
  EXPECT_EQ(slurp(in_target("plain")), "a file");
  EXPECT_EQ(slurp(in_target("ok")), "fine");
}

TEST_F(Untar, OpeningProblems) {
  try {
    zlb::untar::from_file(target, tmp("/missing.tar").c_str());
    ADD_FAILURE() << "no error";
  } catch (zlb::untar::error const& e) {
    EXPECT_STREQ(e.what(), "untar: cannot open tar file");
  }
  // A directory that cannot be entered extracts nothing and raises nothing.
  bytes a = archive({{"f", '0', "x"}});
  std::string tar = save(a);
  EXPECT_NO_THROW(zlb::untar::from_file(tmp("/no-such-dir"), tar.c_str()));
  EXPECT_NO_THROW(zlb::untar::from_memory(tmp("/no-such-dir"), a.data(), a.size()));
  EXPECT_FALSE(fs::exists(tmp("/no-such-dir")));
}

TEST_F(Untar, CurrentDirectoryAndRelativeArchiveNames) {
  bytes a = archive({{"here", '0', "cwd"}});
  save(a, "/target/inner.tar");
  std::string before = fs::current_path();
  fs::current_path(target);
  zlb::untar::from_memory(a.data(), a.size());
  EXPECT_EQ(slurp(in_target("here")), "cwd");
  // Removed so that the next check can pass only if the second extraction writes the file again.
  fs::remove(in_target("here"));
  zlb::untar::from_file("inner.tar");
  EXPECT_EQ(slurp(in_target("here")), "cwd");
  fs::current_path(before);
  // A relative archive name is looked up inside the extraction directory,
  // and the process's directory is left as it was.
  fs::remove(in_target("here"));
  zlb::untar::from_file(target, "inner.tar");
  EXPECT_EQ(slurp(in_target("here")), "cwd");
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(Untar, WriteFailureIsAnError) {
  bytes a = archive({{"big", '0', std::string(4096, 'w')}});
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered; with the hard limit untouched, the process may raise it again
  // afterwards.
  small.rlim_cur = 1000;
  // By default, exceeding the file size limit kills the process with this signal. Ignored, it lets
  // the write fail with an error that the extractor can turn into its exception.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  bool thrown = false;
  try {
    zlb::untar::from_memory(target, a.data(), a.size());
  } catch (zlb::untar::error const& e) {
    thrown = true;
    EXPECT_EQ(e.message(), "error writing file");
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_TRUE(thrown);
}

// ---- hostile archives -------------------------------------------------

struct hostile {
  char const* what;
  std::vector<entry> entries;
  // The paths start with "/": those under "/target" lie inside the extraction directory, the
  // others beside it.
  std::vector<char const*> absent;   // relative to the test's temporary directory
  std::vector<char const*> present;  // likewise
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(hostile const& h, std::ostream* out) { *out << h.what; }

class Hostile : public Untar, public ::testing::WithParamInterface<hostile> {};

TEST_P(Hostile, NothingIsWrittenOutsideTheTarget) {
  // What the target holds before: links planted to lead writes outside.
  spill(outside + "/kept", "keep");
  spill(outside + "/linked", "keep");
  fs::create_directories(outside + "/dir");
  fs::create_directory_symlink(outside, in_target("out"));
  fs::create_symlink(outside + "/kept", in_target("file-link"));
  // The link's target does not exist, so an open that followed the link and created files would
  // make "new" in the outside directory.
  fs::create_symlink(outside + "/new", in_target("dangling"));
  // A hard link is a regular file to lstat and O_NOFOLLOW, so refusing links does not help here:
  // truncating or writing it in place would change the file outside.
  fs::create_hard_link(outside + "/linked", in_target("hard"));
  // Opening a FIFO for writing blocks while nobody reads it, so an extractor that simply opened it
  // would hang the test.
  ASSERT_EQ(mkfifo(in_target("fifo").c_str(), 0644), 0);

  bytes a = archive(GetParam().entries);
  // The target is not reset between the rounds, so the second extraction also meets whatever the
  // first one left.
  for (bool from_file : {false, true}) {
    ::testing::internal::CaptureStdout();
    if (from_file)
      zlb::untar::from_file(target, save(a).c_str());
    else
      zlb::untar::from_memory(target, a.data(), a.size());
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(slurp(outside + "/kept"), "keep");
    EXPECT_EQ(slurp(outside + "/linked"), "keep");
    // Compares the whole outside tree, so a planted file or directory shows up even in the cases
    // that list no absent paths.
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"kept", "fkeep"}, {"linked", "fkeep"}, {"dir", "d"}}));
    EXPECT_TRUE(fs::is_symlink(in_target("out")));
    EXPECT_TRUE(fs::is_symlink(in_target("file-link")));
    // symlink_status does not follow links, so even a dangling link left at the path counts as
    // present.
    for (auto p : GetParam().absent) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp(p)))) << p;
    for (auto p : GetParam().present) EXPECT_TRUE(fs::exists(tmp(p))) << p;
  }
}

// A name with ".." anywhere is dropped whole, so not even its harmless leading directories appear:
// "a/../../escaped" must not leave "a". Absolute names are kept, but land below the target with
// their leading slashes removed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(
        hostile{"DotDot", {{"../escaped", '0', "x"}, {"../escaped-dir/", '5'}}, {"/escaped", "/escaped-dir"}, {}},
        hostile{"DotDotInside", {{"a/../../escaped", '0', "x"}, {"a/b/../../../escaped2/", '5'}},
                {"/escaped", "/escaped2", "/target/a"}, {}},
        hostile{"DotDotLast", {{"sub/..", '5'}, {"sub2/../", '5'}}, {"/target/sub", "/target/sub2"}, {}},
        hostile{"Absolute", {{"/abs/x", '0', "x"}, {"//abs2/y", '0', "y"}, {"///", '5'}},
                {"/abs", "/abs2"}, {"/target/abs/x", "/target/abs2/y"}},
        hostile{"ThroughDirectoryLink", {{"out/planted", '0', "x"}, {"out/dir/planted", '0', "x"}, {"out/newdir/", '5'}},
                {}, {}},
        hostile{"ThroughFileLink", {{"file-link", '0', "overwritten"}, {"dangling", '0', "created"}}, {"/outside/new"}, {}},
        hostile{"ThroughHardLink", {{"hard", '0', "overwritten"}}, {}, {}},
        hostile{"OntoFifo", {{"fifo", '0', "would block"}, {"after", '0', "x"}}, {}, {"/target/after"}},
        hostile{"LinkEntries", {{"evil", '2', "", "../outside"}, {"h", '1', "", "/etc/passwd"}},
                {"/target/evil", "/target/h"}, {}}),
    [](auto const& info) { return std::string(info.param.what); });

}  // namespace
