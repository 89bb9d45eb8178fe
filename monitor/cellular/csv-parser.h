// Delimited fields with optional double quotes: a cursor over a text that
// hands out one field at a time as a string, an integer, a boolean or a
// float, and tells a missing field from a malformed one. CommaParser is the
// comma-separated, lenient form that module replies are read with.
#pragma once

#include <string>

namespace zt::utils::csvParser {

// Results of Parser::Get.
enum : int { no_field = 0, malformed = 1, field = 2 };

class Parser {
 public:
  static constexpr unsigned none = static_cast<unsigned>(-1);

  // The text is copied.
  Parser(char const* data, unsigned length, char delimiter);
  Parser(char const* data, unsigned length, char delimiter, bool strict);
  // Without copy the caller's string must outlive the parser.
  Parser(std::string const& text, unsigned start, bool copy, char delimiter);
  Parser(std::string const& text, unsigned start, bool copy, char delimiter, bool strict);
  Parser(Parser const&) = delete;
  Parser& operator=(Parser const&) = delete;

  // Reads the current field without moving on.
  int Get(std::string& out);
  void Increment();
  unsigned CharactersConsumed() const;

 private:
  void init(unsigned start);
  int read_plain(unsigned from, std::string& out);

  std::string own_;
  char delimiter_;
  bool strict_;
  std::string const* text_;
  unsigned position_ = none;
  unsigned field_end_ = none;
};

bool GetNext(Parser& p, std::string& out);
bool GetNextIfAvailable(Parser& p, std::string& out);
bool GetNext(Parser& p, int& out);
bool GetNextIfAvailable(Parser& p, int& out);
bool GetNext(Parser& p, bool& out);
bool GetNextIfAvailable(Parser& p, bool& out);
bool GetNext(Parser& p, float& out);
bool GetNextIfAvailable(Parser& p, float& out);
bool SkipNext(Parser& p);

}  // namespace zt::utils::csvParser

namespace zt::qnv::CommaParser {

class Parser : public zt::utils::csvParser::Parser {
 public:
  Parser(char const* data, unsigned length) : zt::utils::csvParser::Parser(data, length, ',', false) {}
  Parser(std::string const& text, unsigned start, bool copy)
      : zt::utils::csvParser::Parser(text, start, copy, ',', false) {}
};

bool GetNext(Parser& p, std::string& out);
bool GetNext(Parser& p, int& out);
bool GetNext(Parser& p, bool& out);
bool GetNext(Parser& p, float& out);
bool GetNextOptional(Parser& p, std::string& out);
bool GetNextOptional(Parser& p, int& out);
bool SkipNext(Parser& p);

}  // namespace zt::qnv::CommaParser
