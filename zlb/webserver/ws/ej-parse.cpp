// The script language's parser and evaluator: statements are parsed and run
// in one pass; a branch that is not taken is parsed without running it.
//
// Values are strings. An operation is numeric when both operands are digit
// strings (the empty string is 0): numbers are read as signed 32-bit
// integers and written back in decimal. Arithmetic and comparison operators
// apply strictly left to right (1+2*3 is 9); a logical operator takes the
// rest of the expression as its right operand.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "zlb/webserver/ws/ej-internal.h"

namespace {

enum status { OK, FAILED, RETURNED };

// Nesting in all, across scripts evaluated from within functions: they run
// on the same stack.
int nesting = 0;

class nest {
 public:
  explicit nest(ej_t* ep) : ok_(++nesting <= EJ_MAX_NESTING) {
    if (!ok_) ejError(ep->eid, "Nesting too deep");
  }
  ~nest() { --nesting; }
  nest(const nest&) = delete;
  nest& operator=(const nest&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

int limit_error(ej_t* ep, const char* message) {
  ejLimitError(ep, message);
  return FAILED;
}

bool past_deadline(const ej_t* ep) {
  return ep->deadline != std::chrono::nanoseconds::max() &&
         zt::platform::current_clock().monotonic() > ep->deadline;
}

// The lexer's own message stays when the token was its error.
int syntax_error(ej_t* ep) {
  if (ep->tid != TOK_ERR) ejError(ep->eid, "Syntax error");
  return FAILED;
}

// The next token; inside parentheses line feeds are passed over.
int next(ej_t* ep, bool paren, int state = EJ_STATE_EXPRESSION) {
  int tid;
  do {
    tid = ejLexGetToken(ep, state);
  } while (paren && tid == TOK_NEWLINE);
  return tid;
}

int next_skipping_lines(ej_t* ep, int state) {
  int tid;
  do {
    tid = ejLexGetToken(ep, state);
  } while (tid == TOK_NEWLINE);
  return tid;
}

void putback(ej_t* ep) { ejLexPutbackToken(ep, ep->tid, ep->token.c_str()); }

bool is_number(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::int32_t to_int(const std::string& s) {
  std::uint32_t n = 0;
  for (char c : s) n = n * 10u + static_cast<std::uint32_t>(c - '0');
  return static_cast<std::int32_t>(n);
}

// lhs op rhs; false (with the error set) for an operator that does not
// apply.
bool eval_expr(ej_t* ep, const std::string& lhs, int op, const std::string& rhs, std::string& out) {
  if (is_number(lhs) && is_number(rhs)) {
    const std::int64_t l = to_int(lhs), r = to_int(rhs);
    std::int64_t v;
    switch (op) {
      case EXPR_LESS: v = l < r; break;
      case EXPR_LESSEQ: v = l <= r; break;
      case EXPR_GREATER: v = l > r; break;
      case EXPR_GREATEREQ: v = l >= r; break;
      case EXPR_EQ: v = l == r; break;
      case EXPR_NOTEQ: v = l != r; break;
      case EXPR_PLUS: v = l + r; break;
      case EXPR_MINUS: v = l - r; break;
      case EXPR_MUL: v = l * r; break;
      case EXPR_DIV: v = r == 0 ? 0 : l / r; break;
      case EXPR_MOD: v = r == 0 ? 0 : l % r; break;
      case EXPR_LSHIFT: v = static_cast<std::int64_t>(static_cast<std::uint64_t>(l) << (r & 31)); break;
      case EXPR_RSHIFT: v = l >> (r & 31); break;
      case EXPR_INC: v = l + 1; break;
      case EXPR_DEC: v = l - 1; break;
      case EXPR_NOT: v = r == 0 ? 1 : 0; break;
      default:
        ejError(ep->eid, "Bad operator %d", op);
        return false;
    }
    out = std::to_string(static_cast<std::int32_t>(v));
    return true;
  }
  const int c = std::strcmp(lhs.c_str(), rhs.c_str());
  switch (op) {
    case EXPR_PLUS:
      if (lhs.size() + rhs.size() > EJ_MAX_VALUE) {
        ejLimitError(ep, "Value too large");
        return false;
      }
      out = lhs + rhs;
      return true;
    case EXPR_LESS: out = c < 0 ? "1" : "0"; return true;
    case EXPR_LESSEQ: out = c <= 0 ? "1" : "0"; return true;
    case EXPR_GREATER: out = c > 0 ? "1" : "0"; return true;
    case EXPR_GREATEREQ: out = c >= 0 ? "1" : "0"; return true;
    case EXPR_EQ: out = c == 0 ? "1" : "0"; return true;
    case EXPR_NOTEQ: out = c != 0 ? "1" : "0"; return true;
    case EXPR_MINUS:
    case EXPR_DIV:
    case EXPR_MOD:
    case EXPR_LSHIFT:
    case EXPR_RSHIFT:
    case EXPR_MUL:
    case EXPR_INC:
    case EXPR_DEC:
    case EXPR_NOT:
      ejError(ep->eid, "Bad operator");
      return false;
    default:
      ejError(ep->eid, "Bad operator %d", op);
      return false;
  }
}

// A logical operator over values that must both begin with a digit; other
// values record the error and give "0" without failing the script.
std::string eval_cond(ej_t* ep, const std::string& lhs, int op, const std::string& rhs) {
  if (lhs.empty() || rhs.empty() || !std::isdigit(static_cast<unsigned char>(lhs[0])) ||
      !std::isdigit(static_cast<unsigned char>(rhs[0]))) {
    ejError(ep->eid, "Conditional must be numeric");
    return "0";
  }
  const bool l = std::atoi(lhs.c_str()) != 0, r = std::atoi(rhs.c_str()) != 0;
  return (op == COND_AND ? (l && r) : (l || r)) ? "1" : "0";
}

int expression(ej_t* ep, int tid, bool run, bool paren, std::string& out);
int expression_rest(ej_t* ep, std::string acc, bool run, bool paren, std::string& out);
int statement(ej_t* ep, int tid, bool run);

int call(ej_t* ep, bool run, std::string& out) {
  const std::string name = ep->token;
  if (next(ep, true) != TOK_LPAREN) return syntax_error(ep);
  std::vector<std::string> args;
  int tid = next(ep, true);
  if (tid != TOK_RPAREN) {
    for (;;) {
      std::string value;
      if (expression(ep, tid, run, true, value) != OK) return FAILED;
      if (run) ep->result = value;
      args.push_back(std::move(value));
      tid = next(ep, true);
      if (tid == TOK_RPAREN) break;
      if (tid != TOK_COMMA) return syntax_error(ep);
      tid = next(ep, true);
    }
  }
  if (!run) {
    out.clear();
    return OK;
  }
  sym_t* s = symLookup(ep->functions, name.c_str());
  if (s == nullptr || s->content.type != VALUE_INTEGER) {
    ejError(ep->eid, "Undefined procedure %s", name.c_str());
    return FAILED;
  }
  auto fn = reinterpret_cast<ejFunction>(s->content.payload.integer);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int eid = ep->eid;
  const unsigned long opened = ejEnginesOpened();
  const auto began = zt::platform::current_clock().monotonic();
  const int answer = fn(eid, ep->user, static_cast<int>(args.size()), argv.data(), reinterpret_cast<void*>(s->arg));
  // The unit's own work (a save, a commit, a program it runs) is not the
  // script's time, however long a loaded unit takes for it; a function that
  // ran a page spent the time of that page's scripts.
  if (ejEnginesOpened() == opened) ejExtendDeadlines(zt::platform::current_clock().monotonic() - began);
  if (answer < 0) return FAILED;
  // The function may not close its engine; should it, nothing is left to read.
  if (ejPtr(eid) != ep) return FAILED;
  if (ep->result.size() > EJ_MAX_VALUE) return limit_error(ep, "Value too large");
  out = ep->result;
  return OK;
}

// One operand: a literal, a variable, a call, a parenthesised expression,
// or an operator with an empty left-hand side ("-1", "!x").
int term(ej_t* ep, int tid, bool run, bool paren, std::string& out) {
  nest n(ep);
  if (!n.ok()) return FAILED;
  switch (tid) {
    case TOK_LITERAL:
      out = ep->token;
      return OK;
    case TOK_ID: {
      if (!run) {
        out.clear();
        return OK;
      }
      const char* value = nullptr;
      if (ejGetVar(ep->eid, ep->token.c_str(), &value) < 0) {
        ejError(ep->eid, "Undefined variable %s\n", ep->token.c_str());
        return FAILED;
      }
      out = value ? value : "";
      return OK;
    }
    case TOK_FUNCTION:
      return call(ep, run, out);
    case TOK_LPAREN:
      if (expression(ep, next(ep, true), run, true, out) != OK) return FAILED;
      if (next(ep, true) != TOK_RPAREN) return syntax_error(ep);
      return OK;
    case TOK_EXPR: {
      const int op = ep->op;
      std::string rhs;
      if (term(ep, next(ep, paren), run, paren, rhs) != OK) return FAILED;
      if (run && !eval_expr(ep, "", op, rhs, out)) return FAILED;
      if (!run) out.clear();
      return OK;
    }
    case TOK_ERR:
      return FAILED;
    default:
      return syntax_error(ep);
  }
}

int expression(ej_t* ep, int tid, bool run, bool paren, std::string& out) {
  nest n(ep);
  if (!n.ok()) return FAILED;
  std::string acc;
  if (term(ep, tid, run, paren, acc) != OK) return FAILED;
  return expression_rest(ep, std::move(acc), run, paren, out);
}

// The operators after a first operand; the token that ends the expression
// is put back.
int expression_rest(ej_t* ep, std::string acc, bool run, bool paren, std::string& out) {
  for (;;) {
    const int tid = next(ep, paren);
    if (tid == TOK_EXPR) {
      const int op = ep->op;
      std::string rhs;
      if (term(ep, next(ep, paren), run, paren, rhs) != OK) return FAILED;
      if (run && !eval_expr(ep, acc, op, rhs, acc)) return FAILED;
    } else if (tid == TOK_INC_DEC) {
      if (run && !eval_expr(ep, acc, ep->op, "", acc)) return FAILED;
    } else if (tid == TOK_LOGICAL) {
      const int op = ep->op;
      std::string rhs;
      if (expression(ep, next(ep, paren), run, paren, rhs) != OK) return FAILED;
      if (run) acc = eval_cond(ep, acc, op, rhs);
      break;
    } else if (tid == TOK_ERR) {
      return FAILED;
    } else {
      putback(ep);
      break;
    }
  }
  out = run ? std::move(acc) : std::string();
  return OK;
}

// A variable set by assignment: where it was found when that is a local
// level, else the global level.
void assign(ej_t* ep, const std::string& name, const std::string& value) {
  if (ejGetVar(ep->eid, name.c_str(), nullptr) > 0)
    ejSetLocalVar(ep->eid, name.c_str(), value.c_str());
  else
    ejSetGlobalVar(ep->eid, name.c_str(), value.c_str());
}

// An assignment, an increment or an expression, without its end.
int simple(ej_t* ep, int tid, bool run, bool paren) {
  if (tid != TOK_ID) {
    std::string value;
    if (expression(ep, tid, run, paren, value) != OK) return FAILED;
    if (run) ep->result = value;
    return OK;
  }
  const std::string name = ep->token;
  const int after = next(ep, paren);
  if (after == TOK_ASSIGNMENT) {
    std::string value;
    if (expression(ep, next(ep, paren), run, paren, value) != OK) return FAILED;
    if (run) {
      assign(ep, name, value);
      ep->result = value;
    }
    return OK;
  }
  if (after == TOK_INC_DEC) {
    if (!run) return OK;
    const char* old = nullptr;
    if (ejGetVar(ep->eid, name.c_str(), &old) < 0) {
      ejError(ep->eid, "Undefined variable %s\n", name.c_str());
      return FAILED;
    }
    std::string value;
    if (!eval_expr(ep, old ? old : "", ep->op, "", value)) return FAILED;
    assign(ep, name, value);
    ep->result = value;
    return OK;
  }
  if (after == TOK_ERR) return FAILED;
  putback(ep);
  // A variable that starts an expression.
  std::string first;
  if (run) {
    const char* value = nullptr;
    if (ejGetVar(ep->eid, name.c_str(), &value) < 0) {
      ejError(ep->eid, "Undefined variable %s\n", name.c_str());
      return FAILED;
    }
    first = value ? value : "";
  }
  std::string value;
  if (expression_rest(ep, std::move(first), run, paren, value) != OK) return FAILED;
  if (run) ep->result = value;
  return OK;
}

// A statement ends with ';', a line feed or the end of the script; a '}'
// or "else" behind it is left to the block or condition around it.
int end_of_statement(ej_t* ep) {
  const int tid = ejLexGetToken(ep, EJ_STATE_STATEMENT);
  switch (tid) {
    case TOK_SEMI:
    case TOK_NEWLINE:
      return OK;
    case TOK_EOF:
    case TOK_RBRACE:
    case TOK_ELSE:
      putback(ep);
      return OK;
    case TOK_ERR:
      return FAILED;
    default:
      return syntax_error(ep);
  }
}

int declaration(ej_t* ep, bool run) {
  for (;;) {
    if (next(ep, false) != TOK_ID) return syntax_error(ep);
    const std::string name = ep->token;
    std::string value;
    int tid = next(ep, false);
    if (tid == TOK_ASSIGNMENT) {
      if (expression(ep, next(ep, false), run, false, value) != OK) return FAILED;
      tid = next(ep, false);
    }
    if (run) {
      const int top = static_cast<int>(ep->levels.size()) - 1;
      if (top > 0 && ejLookupIn(ep->levels[static_cast<std::size_t>(top)], name.c_str()) != nullptr) {
        ejError(ep->eid, "Variable already declared");
        return FAILED;
      }
      ejSetVar(ep->eid, name.c_str(), value.c_str());
    }
    if (tid != TOK_COMMA) {
      if (tid == TOK_ERR) return FAILED;
      putback(ep);
      return end_of_statement(ep);
    }
  }
}

int condition(ej_t* ep, bool run) {
  if (next_skipping_lines(ep, EJ_STATE_EXPRESSION) != TOK_LPAREN) return syntax_error(ep);
  std::string value;
  if (expression(ep, next(ep, true), run, true, value) != OK) return FAILED;
  if (next(ep, true) != TOK_RPAREN) return syntax_error(ep);
  const bool taken = !value.empty() && value[0] == '1';
  int st = statement(ep, next_skipping_lines(ep, EJ_STATE_STATEMENT), run && taken);
  if (st != OK) return st;
  const int tid = next_skipping_lines(ep, EJ_STATE_STATEMENT);
  if (tid != TOK_ELSE) {
    if (tid == TOK_ERR) return FAILED;
    putback(ep);
    return OK;
  }
  return statement(ep, next_skipping_lines(ep, EJ_STATE_STATEMENT), run && !taken);
}

class saved_state {
 public:
  explicit saved_state(ej_t* ep) : ep_(ep) { ejLexSaveInputState(ep, &state_); }
  ~saved_state() { ejLexFreeInputState(ep_, &state_); }
  saved_state(const saved_state&) = delete;
  saved_state& operator=(const saved_state&) = delete;
  void restore() { ejLexRestoreInputState(ep_, &state_); }

 private:
  ej_t* ep_;
  ejstate state_{};
};

// for (initial; condition; increment) statement
int loop(ej_t* ep, bool run) {
  if (next_skipping_lines(ep, EJ_STATE_EXPRESSION) != TOK_LPAREN) return syntax_error(ep);
  int tid = next(ep, true);
  if (tid != TOK_SEMI) {
    if (simple(ep, tid, run, true) != OK) return FAILED;
    if (next(ep, true) != TOK_SEMI) return syntax_error(ep);
  }
  saved_state at_condition(ep);
  for (;;) {
    std::string value;
    tid = next(ep, true);
    if (tid != TOK_SEMI) {
      if (expression(ep, tid, run, true, value) != OK) return FAILED;
      if (next(ep, true) != TOK_SEMI) return syntax_error(ep);
    }
    saved_state at_increment(ep);
    tid = next(ep, true);
    if (tid != TOK_RPAREN) {
      if (simple(ep, tid, false, true) != OK) return FAILED;
      if (next(ep, true) != TOK_RPAREN) return syntax_error(ep);
    }
    const bool again = run && !(!value.empty() && value[0] == '0');
    const int st = statement(ep, next_skipping_lines(ep, EJ_STATE_STATEMENT), again);
    if (st != OK) return st;
    if (!again) return OK;
    if (++ep->turns > EJ_MAX_LOOP_TURNS) {
      ejError(ep->eid, "Loop ran too long");
      return FAILED;
    }
    at_increment.restore();
    tid = next(ep, true);
    if (tid != TOK_RPAREN) {
      if (simple(ep, tid, true, true) != OK) return FAILED;
      next(ep, true);
    }
    at_condition.restore();
  }
}

int block(ej_t* ep, bool run) {
  for (;;) {
    const int tid = ejLexGetToken(ep, EJ_STATE_STATEMENT);
    if (tid == TOK_RBRACE) return OK;
    if (tid == TOK_EOF) return syntax_error(ep);
    const int st = statement(ep, tid, run);
    if (st != OK) return st;
  }
}

int statement(ej_t* ep, int tid, bool run) {
  nest n(ep);
  if (!n.ok()) return FAILED;
  if (past_deadline(ep)) return limit_error(ep, "Page ran too long");
  switch (tid) {
    case TOK_NEWLINE:
    case TOK_SEMI:
      return OK;
    case TOK_EOF:
    case TOK_RBRACE:
      // The end of the script, or of the block around the statement.
      putback(ep);
      return OK;
    case TOK_VAR:
      return declaration(ep, run);
    case TOK_IF:
      return condition(ep, run);
    case TOK_FOR:
      return loop(ep, run);
    case TOK_LBRACE:
      return block(ep, run);
    case TOK_RETURN: {
      std::string value;
      const int t = next(ep, false);
      if (t == TOK_SEMI || t == TOK_NEWLINE || t == TOK_EOF || t == TOK_RBRACE) {
        putback(ep);
      } else if (expression(ep, t, run, false, value) != OK) {
        return FAILED;
      }
      if (run) {
        ep->result = value;
        return RETURNED;
      }
      return end_of_statement(ep);
    }
    case TOK_ID:
    case TOK_FUNCTION:
    case TOK_LITERAL:
    case TOK_LPAREN:
    case TOK_EXPR:
      if (simple(ep, tid, run, false) != OK) return FAILED;
      return end_of_statement(ep);
    case TOK_ERR:
      return FAILED;
    default:
      return syntax_error(ep);
  }
}

// Statements to the end of the script or a return.
bool run_script(ej_t* ep) {
  int unchanged = 0;
  for (;;) {
    const long before = ep->input->pos;
    const int tid = ejLexGetToken(ep, EJ_STATE_STATEMENT);
    if (tid == TOK_EOF) return true;
    if (tid == TOK_RBRACE) {
      syntax_error(ep);
      return false;
    }
    const int st = statement(ep, tid, true);
    if (st == FAILED) return false;
    if (st == RETURNED) return true;
    // A statement that reads nothing would repeat for ever.
    if (ep->input->pos == before) {
      if (++unchanged >= 12) {
        syntax_error(ep);
        return false;
      }
    } else {
      unchanged = 0;
    }
  }
}

}  // namespace

char* ejEval(int eid, const char* script, char** emsg) {
  if (emsg != nullptr) *emsg = nullptr;
  ej_t* ep = ejPtr(eid);
  if (ep == nullptr) return nullptr;
  ep->result.clear();
  ep->error.clear();
  ep->over_limit = false;
  if (ejLexOpenScript(ep, script) < 0) return nullptr;
  const bool ok = run_script(ep);
  // A function may have closed the engine meanwhile.
  if (ejPtr(eid) != ep) return nullptr;
  ejLexCloseScript(ep);
  if (ok) return ep->result.data();
  if (emsg != nullptr && !ep->error.empty()) *emsg = bstrdup(ep->error.c_str());
  return nullptr;
}
