// The modem emulators' phone book: normalised dial strings, the append
// operations, its records through a real store file (the older single
// address and entries not marked valid included), the CSV export read as a
// foreign reader would, and changes from another thread while one dials.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/root.h"
#include "platform/testing/temp-root.h"
#include "zlb/serial/modem-phone-book.h"

namespace zm = zlb::serial::modem;

namespace {

zm::ConnectAddressEntry destination(char const* text, char const* host, unsigned short port) {
  zm::ConnectAddressEntry a;
  a.SetAddress(text, zlb::tcpip::FQDNAddress(host, port));
  return a;
}

std::string slurp(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A store in a unit root, read in the daemon's three passes with the
// book's records created between them.
struct stored_book {
  zlb::configs::agent store{"/etc/config/qnv", 3, 5000, true, false, false};
  zm::phone_book book{store, "ss-modem-em-net-S0", 15};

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
  void save() {
    book.finalise();
    std::ostringstream log;
    ASSERT_TRUE(store.write(log, false, false)) << log.str();
  }
  std::string value(std::string const& key) {
    zlb::configs::element* e = store.get(key);
    return e ? e->peek() : "<none>";
  }
};

}  // namespace

TEST(ModemPhoneBook, DialStringsAreNormalised) {
  zlb::configs::agent store("/nonexistent/book", 1, 1000, false, false, false);
  zm::phone_book book(store, "book", 15);
  book.AppendDialString("  Head office \t", "  0123;456  ");
  ASSERT_EQ(book.Size(), 1u);
  EXPECT_EQ(book.GetEntry(0u)->dial_string, "0123");
  EXPECT_EQ(book.GetEntry(0u)->description, "Head office");
  EXPECT_EQ(book.GetEntry("0123 "), book.GetEntry(0u));
  EXPECT_EQ(book.GetEntry("0123 ;x"), book.GetEntry(0u));
  // Case does not matter either way.
  book.AppendDialString("", "abc*1");
  EXPECT_EQ(book.GetEntry("ABC*1"), book.GetEntry(1u));
  book.AppendDialString("Mixed", "XyZ");
  EXPECT_EQ(book.GetEntry("xyz"), book.GetEntry(2u));
  EXPECT_EQ(book.GetEntry("nothing"), nullptr);
  EXPECT_EQ(book.GetEntry(3u), nullptr);
  // Appending a dial string again changes that entry.
  book.AppendDialString("Branch", "0123");
  EXPECT_EQ(book.Size(), 3u);
  EXPECT_EQ(book.GetEntry(0u)->description, "Branch");
  EXPECT_TRUE(zm::ValidateDialNumber("0123*5#"));
  EXPECT_FALSE(zm::ValidateDialNumber("01;23"));
  EXPECT_TRUE(book.DeleteEntry(1));
  EXPECT_FALSE(book.DeleteEntry(5));
  EXPECT_EQ(book.GetEntry(1u)->dial_string, "XYZ");
  book.Clear();
  EXPECT_EQ(book.Size(), 0u);
}

TEST(ModemPhoneBook, AnEquivalentAddressOnlyTakesTheNewText) {
  zlb::configs::agent store("/nonexistent/book", 1, 1000, false, false, false);
  zm::phone_book book(store, "book", 15);
  book.AppendAddressToDialString("100", destination("first", "10.0.0.1", 6001));
  book.AppendAddressToDialString("100", destination("  renamed ", "10.0.0.1", 6001));
  book.AppendAddressToDialString("100", destination("other port", "10.0.0.1", 6002));
  zm::PhoneBookEntry* e = book.GetEntry("100");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->description, "");
  ASSERT_EQ(e->ConnectAddressSize(), 2u);
  EXPECT_EQ(e->GetConnectAddress(0)->text, "renamed");
  EXPECT_EQ(e->GetConnectAddress(1)->address.port, 6002);
  EXPECT_EQ(e->GetConnectAddress(2), nullptr);
  e->DeleteConnectAddress(0);
  e->DeleteConnectAddress(7);
  ASSERT_EQ(e->ConnectAddressSize(), 1u);
  EXPECT_EQ(e->GetConnectAddress(0)->text, "other port");
}

TEST(ModemPhoneBook, RecordsThroughAStoreFile) {
  zt::platform::testing::temp_root root;
  {
    stored_book s;
    EXPECT_EQ(s.book.Size(), 0u);
    s.book.AppendDialString("Office", "100");
    s.book.AppendAddressToDialString("100", destination("main", "10.0.0.1", 6001));
    s.book.AppendAddressToDialString("100", destination("spare", "spare.example", 6002));
    s.book.AppendAddressToDialString("200", destination("", "10.0.0.3", 6003));
    s.book.AppendDialString("Nowhere", "300");
    s.save();
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-sz"), "3");
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-0"), "d=100;c=10.0.0.1;p=6001;v=1;e=Office");
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-0-a-sz"), "2");
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-0-a-1"), "c=spare.example;p=6002;d=spare");
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-2"), "d=300;c=;p=0;v=1;e=Nowhere");
    // The empty records made while no count was stored are gone.
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-3"), "<none>");
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-14-a-sz"), "<none>");
  }
  {
    stored_book s;
    ASSERT_EQ(s.book.Size(), 3u);
    zm::PhoneBookEntry const* e = s.book.GetEntry("100");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->description, "Office");
    ASSERT_EQ(e->ConnectAddressSize(), 2u);
    EXPECT_EQ(e->GetConnectAddress(1)->address.host, "spare.example");
    EXPECT_EQ(e->GetConnectAddress(1)->text, "spare");
    EXPECT_EQ(s.book.GetEntry("300")->ConnectAddressSize(), 0u);
    // Read again (a page's changes put back), the records are the book.
    s.book.AppendDialString("Unsaved", "900");
    s.book.ReadConfigurationElements();
    EXPECT_EQ(s.book.Size(), 3u);
    EXPECT_EQ(s.book.GetEntry("900"), nullptr);
    EXPECT_EQ(s.book.GetEntry("100")->ConnectAddressSize(), 2u);
    // An entry in the older form, and one never marked valid.
    s.store.get("ss-modem-em-net-S0-pb-1")->set("d=400;c=10.0.0.9;p=6009;v=1;e=old");
    s.store.get("ss-modem-em-net-S0-pb-1-a-sz")->set("0");
    s.store.get("ss-modem-em-net-S0-pb-2")->set("d=500;c=10.0.0.5;p=6005;e=never valid");
    std::ostringstream log;
    ASSERT_TRUE(s.store.write(log, false, false));
  }
  {
    stored_book s;
    ASSERT_EQ(s.book.Size(), 2u);
    zm::PhoneBookEntry const* old = s.book.GetEntry("400");
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(old->ConnectAddressSize(), 1u);
    EXPECT_EQ(old->GetConnectAddress(0)->address.host, "10.0.0.9");
    EXPECT_EQ(old->GetConnectAddress(0)->address.port, 6009);
    EXPECT_EQ(old->GetConnectAddress(0)->text, "");
    EXPECT_EQ(s.book.GetEntry("500"), nullptr);
    // Everything deleted and saved: the count is 0 and the records go.
    s.book.Clear();
    s.save();
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-sz"), "0");
    for (char const* key : {"ss-modem-em-net-S0-pb-0", "ss-modem-em-net-S0-pb-0-a-sz", "ss-modem-em-net-S0-pb-0-a-0",
                            "ss-modem-em-net-S0-pb-1"})
      EXPECT_EQ(s.value(key), "<none>") << key;
  }
  {
    stored_book s;
    EXPECT_EQ(s.book.Size(), 0u);
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-0"), "<none>");
  }
}

TEST(ModemPhoneBook, BrokenRecordsLoadWhatTheyCan) {
  zt::platform::testing::temp_root root;
  {
    stored_book s;
    s.book.AppendAddressToDialString("1", destination("a", "10.0.0.1", 1));
    s.save();
    // A count far past what a store can hold, addresses of a bad port.
    s.store.get("ss-modem-em-net-S0-pb-sz")->set("99999999");
    s.store.get("ss-modem-em-net-S0-pb-0-a-0")->set("c=10.0.0.1;p=70000;d=x");
    std::ostringstream log;
    ASSERT_TRUE(s.store.write(log, false, false));
  }
  stored_book s;
  ASSERT_GE(s.book.Size(), 1u);
  ASSERT_EQ(s.book.GetEntry(0u)->ConnectAddressSize(), 1u);
  EXPECT_EQ(s.book.GetEntry(0u)->GetConnectAddress(0)->address.port, 0);
  // The book took no more than its share: other settings still have room.
  EXPECT_GE(s.store.room(), 3000);
}

// An entry's record and its first address record, read and saved again:
// each letter back as read, blanks around the texts gone, a port that no
// port can be (a sign, past 65535) none, an entry without v dropped.
TEST(ModemPhoneBook, RecordsAreWrittenBackAsRead) {
  struct {
    char const* entry;
    char const* sizes;
    char const* address;
    char const* entry_out;
    char const* address_out;
  } const cases[] = {
      {"d=100;c=10.0.0.9;p=6009;v=1;e=Office", "0", "", "d=100;c=10.0.0.9;p=6009;v=1;e=Office",
       "c=10.0.0.9;p=6009;d="},
      {"e= Lab ;v= 1;p= 23;c=h.example;d= ab1 ", "0", "", "d=AB1;c=h.example;p=23;v=1;e=Lab", "c=h.example;p=23;d="},
      {"d=7;c=h;p=-1;v=1;e=", "0", "", "d=7;c=;p=0;v=1;e=", ""},
      {"d=8;c=h;p=4294967297;v=4294967296;e=x", "0", "", "d=8;c=;p=0;v=1;e=x", ""},
      {"d=9;c=h;p=65535;v=1", "0", "", "d=9;c=h;p=65535;v=1;e=", "c=h;p=65535;d="},
      {"d=9;c=h;p=65536;v=1;q=1", "0", "", "d=9;c=;p=0;v=1;e=", ""},
      {"d=1;v=-1", "1", "c=h;p=1;d=x", "<none>", "<none>"},
      {"d=1;v=1", "1", "c=10.0.0.1;p=6001;d=main", "d=1;c=10.0.0.1;p=6001;v=1;e=", "c=10.0.0.1;p=6001;d=main"},
      {"d=1;v=1", "1", "d= spare ;p= 6002;c=h", "d=1;c=h;p=6002;v=1;e=", "c=h;p=6002;d=spare"},
      {"d=1;v=1", "1", "c=h;p=-1;d=x", "d=1;c=h;p=0;v=1;e=", "c=h;p=0;d=x"},
      {"d=1;v=1", "1", "c=h;p=4294967297;d=x", "d=1;c=h;p=0;v=1;e=", "c=h;p=0;d=x"},
      {"d=1;v=1", "1", "q=1;c=h;c=g;p=", "d=1;c=g;p=0;v=1;e=", "c=g;p=0;d="},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " / " + c.address);
    zt::platform::testing::temp_root root;
    stored_book s;
    s.book.AppendAddressToDialString("1", destination("a", "10.0.0.1", 1));
    s.save();
    s.store.get("ss-modem-em-net-S0-pb-0")->set(c.entry);
    s.store.get("ss-modem-em-net-S0-pb-0-a-sz")->set(c.sizes);
    s.store.get("ss-modem-em-net-S0-pb-0-a-0")->set(c.address);
    s.book.ReadConfigurationElements();
    s.save();
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-0"), c.entry_out);
    EXPECT_EQ(s.value("ss-modem-em-net-S0-pb-0-a-0"), c.address_out);
  }
}

TEST(ModemPhoneBook, ExportsCSV) {
  zt::platform::testing::temp_root root;
  zlb::configs::agent store("/nonexistent/book", 1, 1000, false, false, false);
  zm::phone_book book(store, "book", 15);
  book.AppendDialString("Office \"main\"", "100");
  book.AppendAddressToDialString("100", destination("first", "10.0.0.1", 6001));
  book.AppendAddressToDialString("100", destination("say \"hi\"", "host.example", 6002));
  book.AppendAddressToDialString("200", destination("", "10.0.0.3", 6003));
  book.AppendDialString("", "300");
  std::string path = root("/tmp/phonebook.csv");
  ::mkdir(root("/tmp").c_str(), 0755);
  // Something planted at the path is replaced, never written through.
  std::string target = root("/victim");
  {
    std::ofstream v(target);
    v << "keep";
  }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(zm::BuildCSVFile(book, path));
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(path),
            "\"Dial String\",\"Connect Address\",\"Connect Port\",\"Description\"\n"
            "\"100\",\"\",,\"Office \"\"main\"\"\"\n"
            "\"100\",\"10.0.0.1\",6001,\"first\"\n"
            "\"100\",\"host.example\",6002,\"say \"\"hi\"\"\"\n"
            "\"200\",\"10.0.0.3\",6003,\"\"\n"
            "\"300\",\"\",,\"\"\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A directory that cannot take the file: nothing is written.
  EXPECT_FALSE(zm::BuildCSVFile(book, root("/no/such/dir/book.csv")));
}

TEST(ModemPhoneBook, ChangedFromAnotherThreadWhileOneDials) {
  zt::platform::testing::temp_root root;
  zlb::configs::agent store("/nonexistent/book", 1, 1000, false, false, false);
  zm::phone_book book(store, "book", 15);
  std::atomic<bool> done{false};
  std::thread web([&] {
    for (int i = 0; i < 300; ++i) {
      book.AppendAddressToDialString(std::to_string(i % 7), destination("x", "10.0.0.1", static_cast<unsigned short>(i)));
      if (i % 50 == 0) book.Clear();
    }
    done = true;
  });
  // At least one pass, however soon the other thread is done.
  do {
    {
      // As the dialling side reads an entry: under the book's mutex.
      zlb::os::mutex_guard g(book.get_mutex());
      if (zm::PhoneBookEntry const* e = book.GetEntry("3")) {
        zm::ConnectAddressEntry const* a = e->GetConnectAddress(0);
        EXPECT_TRUE(a == nullptr || a->address.host == "10.0.0.1");
      }
    }
    EXPECT_TRUE(zm::BuildCSVFile(book, root("/book.csv")));
  } while (!done);
  web.join();
  EXPECT_NE(slurp(root("/book.csv")).find("Dial String"), std::string::npos);
}
