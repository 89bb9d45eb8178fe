// Fuzz target: delimited fields. The first byte picks the delimiter and the
// strictness; every reader must move on, never past the text, and stop
// within one field per character.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "monitor/cellular/csv-parser.h"

// Runs the typed readers in turn over one cursor and aborts if it moves back, passes the end or
// takes too many steps, then repeats a simpler walk with the comma form.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace csv = zt::utils::csvParser;
  char delimiter = (data[0] & 1) ? ',' : ';';
  bool strict = (data[0] & 2) != 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bit 2 selects copying, so both ways of holding the text are exercised.
  csv::Parser p(text, 0, (data[0] & 4) != 0, delimiter, strict);
  for (std::size_t i = 0;; ++i) {
    if (i > text.size() + 1) std::abort();
    unsigned before = p.CharactersConsumed();
    std::string s;
    int v = 0;
    float f = 0;
    bool b = false;
    bool more;
    switch (i % 4) {
      case 0:
        more = csv::GetNext(p, s) || p.CharactersConsumed() != before;
        break;
      case 1:
        // The optional readers also succeed at the end, so only movement counts as progress.
        more = csv::GetNextIfAvailable(p, v) && p.CharactersConsumed() != before;
        break;
      case 2:
        more = csv::GetNextIfAvailable(p, f) && p.CharactersConsumed() != before;
        (void)b;
        break;
      default:
        more = csv::SkipNext(p);
        break;
    }
    if (p.CharactersConsumed() > text.size()) std::abort();
    if (p.CharactersConsumed() < before) std::abort();
    // A failed read that still moved, such as "abc" as an integer, does not end the loop.
    if (!more && p.CharactersConsumed() == before) break;
  }
  zt::qnv::CommaParser::Parser c(text.data(), static_cast<unsigned>(text.size()));
  std::string field;
  for (std::size_t i = 0; zt::qnv::CommaParser::GetNextOptional(c, field) && c.CharactersConsumed() < text.size(); ++i)
    if (i > text.size()) std::abort();
  return 0;
}
