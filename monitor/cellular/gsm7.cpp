// The alphabet's two tables and the conversions built on them.
#include "monitor/cellular/gsm7.h"

#include <utf8.h>

#include <cstdint>
#include <exception>
#include <iostream>

#include "zlb/log/report.h"

namespace zt::qnv::GSM7 {

namespace {

// The default alphabet; 0x1B (the escape) has no character of its own.
// 0x09 is the small c with cedilla, as modules deliver it.
unsigned const default_table[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, 0x00F2, 0x00E7, 0x000A, 0x00D8, 0x00F8,
    0x000D, 0x00C5, 0x00E5, 0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, 0x03A3, 0x0398,
    0x039E, 0xFFFF, 0x00C6, 0x00E6, 0x00DF, 0x00C9, 0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x00A1,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, 0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,
};

// One character that takes two septets, the escape and then this septet. The table is searched by
// septet when decoding and by code point when encoding.
struct extension {
  unsigned char septet;
  unsigned code_point;
};
extension const extension_table[] = {{0x0A, 0x000C}, {0x14, '^'}, {0x28, '{'}, {0x29, '}'}, {0x2F, '\\'},
                                     {0x3C, '['},    {0x3D, '~'}, {0x3E, ']'}, {0x40, '|'}, {0x65, 0x20AC}};

}  // namespace

// The size of the code point picks one to four bytes; the lead byte holds the top bits and each
// later byte six more. 0x20AC takes three: 0xE2, 0x82, 0xAC. Surrogate halves are not checked for,
// so a caller has to join pairs first.
void AppendUTF8(unsigned code_point, std::string& out) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | ((code_point >> 18) & 0x07));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

void GSM7ToUTF8Builder::MapCharacter(unsigned char septet) {
  if (septet & 0x80) {
    ZT_ASSERT(false);
    // Drops the top bit so that, should the assertion let execution go on, the index stays within
    // the 128 entries.
    septet &= 0x7F;
  }
  if (escape_) {
    // Cleared before the search, so an escape covers exactly one septet even when that septet is
    // unknown: 0x1B 0x41 gives "?" and not "A", and 0x1B 0x1B gives a single "?".
    escape_ = false;
    for (extension const& e : extension_table) {
      if (e.septet == septet) {
        AppendUTF8(e.code_point, text_);
        return;
      }
    }
    text_ += '?';
    return;
  }
  // Nothing is written until the next septet arrives, which may come in a later call. Returning
  // here also keeps the table's 0xFFFF placeholder out of the text.
  if (septet == 0x1B) {
    escape_ = true;
    return;
  }
  AppendUTF8(default_table[septet], text_);
}

void GSM7ToUTF8Builder::GetUTF8(std::string& out) {
  // The mark for a dangling escape has to be added before the text is moved out.
  if (escape_) text_ += '?';
  escape_ = false;
  out = std::move(text_);
  // A moved-from string has unspecified contents, so it is emptied explicitly before the builder
  // is used again.
  text_.clear();
}

// Tries the one-septet table first, then the extensions: "A" gives 0x41, "[" gives 0x1B 0x3C.
bool MapUTF32ToGSM7(unsigned code_point, std::vector<unsigned char>& out) {
  for (unsigned s = 0; s < 128; ++s) {
    // Skipping the escape's slot stops code point 0xFFFF from matching the placeholder and sending
    // out a bare escape.
    if (s != 0x1B && default_table[s] == code_point) {
      out.push_back(static_cast<unsigned char>(s));
      return true;
    }
  }
  for (extension const& e : extension_table) {
    if (e.code_point == code_point) {
      out.push_back(0x1B);
      out.push_back(e.septet);
      return true;
    }
  }
  out.push_back(0x3F);
  return false;
}

bool MapUTF8ToGSM7(std::string const& name, char const* data, unsigned length, std::vector<unsigned char>& out) {
  out.clear();
  // Only a starting size; extension characters take two septets each, so the vector may still
  // grow.
  out.reserve(out.size() + length);
  try {
    std::string valid;
    valid.reserve(length);
    // Repairing the bytes first lets the loop below read whole characters. The "?" put in maps
    // normally, so invalid input alone does not make the result false.
    utf8::replace_invalid(data, data + length, std::back_inserter(valid), static_cast<uint32_t>('?'));
    bool all = true;
    auto it = valid.begin();
    while (it != valid.end()) {
      unsigned cp = utf8::next(it, valid.end());
      // Code point 0 is in neither table; without this stop it would become "?" and turn the
      // result false.
      if (cp == 0) break;
      // Carries on after a character that has no septet, so the rest of the text is still encoded
      // around the "?".
      if (!MapUTF32ToGSM7(cp, out)) all = false;
    }
    return all;
  } catch (std::exception const&) {
    // On this path out keeps whatever was mapped before the exception, so the result must be
    // checked before out is used.
    std::cout << name << ": unable to build SMS" << std::endl;
    return false;
  }
}

bool MapUTF8ToGSM7(std::string const& name, std::string const& text, std::vector<unsigned char>& out) {
  return MapUTF8ToGSM7(name, text.data(), static_cast<unsigned>(text.size()), out);
}

}  // namespace zt::qnv::GSM7
