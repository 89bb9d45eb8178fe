// The script language's lexer: one token at a time from the current input,
// one token of put-back, and saved positions to read a stretch again.
#include <cctype>
#include <cstring>
#include <new>

#include "zlb/webserver/ws/ej-internal.h"

namespace {

// Turns script text into tokens, leaving each one's text, code and operator in the engine record
// for the parser. Characters pass through take, which also tracks the current line for error
// messages, while peek looks ahead without moving. Scripts form a stack: opening one puts it in
// front of the script being read, and closing it resumes the outer one. A token put back is served
// before new text is read, so a saved position has to include it.
constexpr int END = -1;

int peek(ejinput* in, long ahead = 0) {
  const long at = in->pos + ahead;
  if (at >= static_cast<long>(in->script.size())) return END;
  // Going through unsigned char keeps a byte of 0xFF at 255, apart from END at -1, and within the
  // range the cctype functions accept.
  return static_cast<unsigned char>(in->script[static_cast<std::size_t>(at)]);
}

// The next character, kept in the text of the current line.
int take(ejinput* in) {
  const int c = peek(in);
  if (c == END) return END;
  ++in->pos;
  if (c == '\n') {
    ++in->line_number;
    in->line.clear();
  } else {
    in->line.push_back(static_cast<char>(c));
  }
  return c;
}

bool is_id_start(int c) { return c != END && (std::isalpha(c) || c == '$' || c == '_'); }
// A backslash continues a name but is dropped by read_token, so a\b is read as ab.
bool is_id_char(int c) { return c != END && (std::isalnum(c) || c == '$' || c == '_' || c == '\\'); }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int lex_error(ej_t* ep, const char* message) {
  ejError(ep->eid, "%s", message);
  // The code stays in the record too, where the parser's syntax_error sees it and keeps this
  // message instead of writing its own.
  return ep->tid = TOK_ERR;
}

// An operator of one or two characters: `second` and code2 when the next
// character is `second`, else code1; a script that ends right after the
// first character is a syntax error.
int two_way(ej_t* ep, int tid1, int code1, int second, int tid2, int code2) {
  ejinput* in = ep->input;
  const int c = peek(in);
  if (c == END) return lex_error(ep, "Syntax Error");
  // The caller has already stored the first character. For "==" the second joins it and the token
  // is a comparison; for "=5" the 5 is only peeked at and starts the next token.
  if (c == second) {
    ep->token.push_back(static_cast<char>(take(in)));
    ep->op = code2;
    return ep->tid = tid2;
  }
  ep->op = code1;
  return ep->tid = tid1;
}

// Starts behind the opening quote and ends at the same kind of quote, so "it's" needs no escape. A
// line feed inside is taken as ordinary text.
int string_token(ej_t* ep, int quote) {
  ejinput* in = ep->input;
  for (;;) {
    int c = take(in);
    if (c == END) return lex_error(ep, "Unmatched Quote");
    if (c == quote) return ep->tid = TOK_LITERAL;
    if (c != '\\') {
      ep->token.push_back(static_cast<char>(c));
      continue;
    }
    c = take(in);
    int byte;
    switch (c) {
      case END:
        return lex_error(ep, "Unmatched Quote");
      case 'n': byte = '\n'; break;
      case 'b': byte = '\b'; break;
      case 'f': byte = '\f'; break;
      case 'r': byte = '\r'; break;
      case 't': byte = '\t'; break;
      case '\'':
      case '"':
      case '\\':
        byte = c;
        break;
      case 'x': {
        // Both digits are peeked at before either is taken, and the end of the script counts as no
        // digit. \x41 gives 4 * 16 + 1 = 65, the letter A.
        const int hi = hex_digit(peek(in)), lo = hex_digit(peek(in, 1));
        if (hi < 0 || lo < 0) return lex_error(ep, "Invalid Escape Sequence");
        take(in);
        take(in);
        byte = hi * 16 + lo;
        break;
      }
      case 'u': {
        int d[4];
        for (int i = 0; i < 4; ++i)
          if ((d[i] = hex_digit(peek(in, i))) < 0) return lex_error(ep, "Invalid Escape Sequence");
        for (int i = 0; i < 4; ++i) take(in);
        byte = ((d[0] * 16 + d[1]) * 16 + (d[2] * 16 + d[3])) & 0xff;
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          byte = c - '0';
          // Up to two more octal digits follow the first: \101 goes 1, 8, 65. Three digits can
          // exceed a byte, so \777, which is 511, is cut to 255 by the mask.
          for (int i = 0; i < 2 && peek(in) >= '0' && peek(in) <= '7'; ++i) byte = byte * 8 + (take(in) - '0');
          byte &= 0xff;
          break;
        }
        return lex_error(ep, "Invalid Escape Sequence");
    }
    ep->token.push_back(static_cast<char>(byte));
  }
}

// After an identifier: whether '(' follows behind blanks and line feeds.
bool call_follows(ejinput* in) {
  // Only peeks, so the blanks and the parenthesis are still there for the next read. A name
  // followed by a line feed and then '(' therefore counts as a call.
  for (long i = 0;; ++i) {
    const int c = peek(in, i);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '(';
  }
}

int read_token(ej_t* ep, int state) {
  ejinput* in = ep->input;
  ep->token.clear();
  // Token and operator are shared with the parser and overwritten by each read, so a caller that
  // needs the operator after reading on must copy it first.
  ep->op = 0;
  for (;;) {
    const int c = take(in);
    switch (c) {
      case END:
        // The position does not move at the end, so reading again gives the same answer.
        return ep->tid = TOK_EOF;
      case ' ':
      case '\t':
      case '\r':
        continue;
      case '\n':
        // A line feed is a token because it can end a statement; where it has no meaning, the
        // parser skips it.
        ep->token = "\n";
        return ep->tid = TOK_NEWLINE;
      case '(': ep->token = "("; return ep->tid = TOK_LPAREN;
      case ')': ep->token = ")"; return ep->tid = TOK_RPAREN;
      case '{': ep->token = "{"; return ep->tid = TOK_LBRACE;
      case '}': ep->token = "}"; return ep->tid = TOK_RBRACE;
      case ';': ep->token = ";"; return ep->tid = TOK_SEMI;
      case ',': ep->token = ","; return ep->tid = TOK_COMMA;
      case '*': ep->token = "*"; ep->op = EXPR_MUL; return ep->tid = TOK_EXPR;
      case '%': ep->token = "%"; ep->op = EXPR_MOD; return ep->tid = TOK_EXPR;
      case '=':
        ep->token = "=";
        return two_way(ep, TOK_ASSIGNMENT, 0, '=', TOK_EXPR, EXPR_EQ);
      case '!':
        ep->token = "!";
        return two_way(ep, TOK_EXPR, EXPR_NOT, '=', TOK_EXPR, EXPR_NOTEQ);
      case '+':
        ep->token = "+";
        return two_way(ep, TOK_EXPR, EXPR_PLUS, '+', TOK_INC_DEC, EXPR_INC);
      case '-':
        ep->token = "-";
        return two_way(ep, TOK_EXPR, EXPR_MINUS, '-', TOK_INC_DEC, EXPR_DEC);
      case '<':
      case '>': {
        ep->token = std::string(1, static_cast<char>(c));
        const int n = peek(in);
        if (n == END) return lex_error(ep, "Syntax Error");
        // Takes a second character only if it is '=' or repeats the first: ">>" becomes a right
        // shift, while "<>" gives '<' and leaves '>' for the next token.
        if (n == '=' || n == c) ep->token.push_back(static_cast<char>(take(in)));
        if (c == '<')
          ep->op = n == '=' ? EXPR_LESSEQ : n == '<' ? EXPR_LSHIFT : EXPR_LESS;
        else
          ep->op = n == '=' ? EXPR_GREATEREQ : n == '>' ? EXPR_RSHIFT : EXPR_GREATER;
        return ep->tid = TOK_EXPR;
      }
      case '&':
      case '|':
        if (peek(in) != c) return lex_error(ep, "Syntax Error");
        take(in);
        ep->token = std::string(2, static_cast<char>(c));
        ep->op = c == '&' ? COND_AND : COND_OR;
        return ep->tid = TOK_LOGICAL;
      case '/': {
        const int n = peek(in);
        if (n == END) return lex_error(ep, "Syntax Error");
        if (n == '/') {
          // To the end of the line; the line feed is the next token.
          while (peek(in) != '\n') {
            if (take(in) == END) return lex_error(ep, "Syntax Error");
          }
          continue;
        }
        if (n == '*') {
          take(in);
          for (;;) {
            const int d = take(in);
            if (d == END) return lex_error(ep, "Syntax Error");
            if (d == '*' && peek(in) == '/') {
              take(in);
              break;
            }
          }
          continue;
        }
        ep->token = "/";
        ep->op = EXPR_DIV;
        return ep->tid = TOK_EXPR;
      }
      case '"':
      case '\'':
        return string_token(ep, c);
      default:
        break;
    }
    // Numbers are runs of digits alone. A minus sign comes as an operator of its own, and the
    // point in 1.5 ends the number and is then rejected as an invalid identifier.
    if (std::isdigit(c)) {
      ep->token.push_back(static_cast<char>(c));
      while (peek(in) != END && std::isdigit(peek(in))) ep->token.push_back(static_cast<char>(take(in)));
      return ep->tid = TOK_LITERAL;
    }
    if (!is_id_start(c)) {
      ep->token = std::string(1, static_cast<char>(c));
      ejError(ep->eid, "Invalid identifier %s", ep->token.c_str());
      return ep->tid = TOK_ERR;
    }
    ep->token.push_back(static_cast<char>(c));
    while (is_id_char(peek(in))) {
      const int d = take(in);
      if (d != '\\') ep->token.push_back(static_cast<char>(d));
    }
    // Words such as "if" are keywords only where a statement may begin; inside an expression they
    // are plain names. The test comes before the look for '(', or "if (" would be read as a
    // function call.
    if (state == EJ_STATE_STATEMENT) {
      struct keyword {
        const char* word;
        int tid;
      };
      static const keyword keywords[] = {
          {"if", TOK_IF}, {"else", TOK_ELSE}, {"var", TOK_VAR}, {"for", TOK_FOR}, {"return", TOK_RETURN}};
      for (const auto& k : keywords)
        if (ep->token == k.word) return ep->tid = k.tid;
    }
    return ep->tid = call_follows(in) ? TOK_FUNCTION : TOK_ID;
  }
}

}  // namespace

int ejLexOpen(ej_t*) { return 0; }
void ejLexClose(ej_t*) {}

// Keeps its own copy of the text, so the caller's buffer is not needed afterwards. On failure the
// input stays as it was, and there is nothing to close.
int ejLexOpenScript(ej_t* ep, const char* script) {
  ejinput* in = new (std::nothrow) ejinput;
  if (in == nullptr) return -1;
  in->script = script ? script : "";
  in->outer = ep->input;
  ep->input = in;
  return 0;
}

void ejLexCloseScript(ej_t* ep) {
  ejinput* in = ep->input;
  if (in == nullptr) return;
  ep->input = in->outer;
  delete in;
}

int ejLexGetToken(ej_t* ep, int state) {
  ejinput* in = ep->input;
  if (in == nullptr) return ep->tid = TOK_EOF;
  // The token comes back with the code it was put back with, whatever state is asked for now: a
  // word read as a name does not turn into a keyword. Its operator is restored as well.
  if (in->has_putback) {
    in->has_putback = false;
    ep->token = in->putback;
    ep->op = in->putback_op;
    return ep->tid = in->putback_id;
  }
  try {
    const int tid = read_token(ep, state);
    // Text of exactly EJ_MAX_VALUE bytes still passes. An error token is left out so that its own
    // message is not replaced.
    if (tid != TOK_ERR && ep->token.size() > EJ_MAX_VALUE) {
      ejLimitError(ep, "Value too large");
      return ep->tid = TOK_ERR;
    }
    return tid;
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an error token, so the script fails in the ordinary way
    // instead of an exception passing through the parser.
    ejError(ep->eid, "Token too big");
    return ep->tid = TOK_ERR;
  }
}

// There is a single slot, so a second put-back before the next read replaces the first. The
// operator is taken from the record, so this must be called before another token is read.
void ejLexPutbackToken(ej_t* ep, int tid, const char* text) {
  ejinput* in = ep->input;
  if (in == nullptr) return;
  in->has_putback = true;
  in->putback_id = tid;
  in->putback_op = ep->op;
  in->putback = text ? text : "";
}

// A token put back lies before the position already, so the position alone would lose it. The
// texts are copies that ejLexFreeInputState must release, and the state fits only the script it
// was taken from.
void ejLexSaveInputState(ej_t* ep, ejstate* state) {
  ejinput* in = ep->input;
  state->pos = in->pos;
  state->line_number = in->line_number;
  state->has_putback = in->has_putback;
  state->putback_id = in->putback_id;
  state->putback_op = in->putback_op;
  state->putback = bstrdup(in->putback.c_str());
  state->line = bstrdup(in->line.c_str());
}

// Leaves the saved state intact, so one save can be restored repeatedly; a loop returns to its
// condition this way on every further turn.
void ejLexRestoreInputState(ej_t* ep, ejstate* state) {
  ejinput* in = ep->input;
  in->pos = state->pos;
  in->line_number = state->line_number;
  in->has_putback = state->has_putback;
  in->putback_id = state->putback_id;
  in->putback_op = state->putback_op;
  in->putback = state->putback ? state->putback : "";
  in->line = state->line ? state->line : "";
}

void ejLexFreeInputState(ej_t*, ejstate* state) {
  bfreeSafe(state->putback);
  bfreeSafe(state->line);
  state->putback = state->line = nullptr;
}
