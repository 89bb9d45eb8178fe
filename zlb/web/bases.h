// The four kinds of web handler objects and the templates that bind each to
// a member function of any object: a URL handler answers the requests under
// its prefix, a form handler a named form, an ASP function the calls of its
// name from pages, a CGI program the requests under the CGI prefix by name.
// Objects are registered with the server (server::insert), which keeps
// pointers: an object outlives its registration.
//
// A handler that changes the unit says so: the server then runs it only for
// a POST sent by one of the unit's own pages (changes.h), and refuses every
// other request before the handler sees it.
#pragma once

#include <string>

namespace zlb::web {

class server;
class request;

// What a URL access limit asks of a request (security.h).
enum access_types {
  access_hidden = 0,    // refused to every request: 404 "Page Not Found"
  access_login = 1,     // a login, with a Basic challenge
  access_digest = 2,    // a login, with a Digest challenge
  access_optional = 3,  // no credentials: no rights; credentials: checked as for a login
};

// What a handler does to the unit.
enum class effect { reads, changes };

class url_base {
 public:
  // Where the handler sits in the chain; the server's own access control
  // is first and its file handler last.
  enum order { by_prefix = 0, first = 1, last = 2 };

  explicit url_base(server& s) : server_(s) {}
  virtual ~url_base() = default;
  url_base(url_base const&) = delete;
  url_base& operator=(url_base const&) = delete;

  // True: the request is the handler's, and it completes it (at once or
  // later). False: the next handler is offered it.
  virtual bool dispatch(request& req, char const* prefix, char const* web_dir, char const* url, char const* path,
                        char const* query) = 0;
  // Requests under the prefix change the unit.
  virtual bool changes() const { return false; }

  // The server it is registered with.
  server& owner() const { return server_; }

 protected:
  server& server_;
};

class forms_base {
 public:
  explicit forms_base(server& s) : server_(s) {}
  virtual ~forms_base() = default;
  forms_base(forms_base const&) = delete;
  forms_base& operator=(forms_base const&) = delete;

  // The form completes the request; the result is not used.
  virtual bool dispatch(request& req, char const* form_name, char const* query) = 0;


  // The server it is registered with.
  server& owner() const { return server_; }

 protected:
  server& server_;
};

class asp_base {
 public:
  explicit asp_base(server& s) : server_(s) {}
  virtual ~asp_base() = default;
  asp_base(asp_base const&) = delete;
  asp_base& operator=(asp_base const&) = delete;

  // True: success; false fails the page's script. The value of the call is
  // set with request::set_result.
  virtual bool dispatch(request& req, int argc, char const** argv) = 0;
  // This call changes the unit: a GET is answered "Method Not Allowed" as
  // the call's value, and the function does not run.
  virtual bool changes(int, char const**) const { return false; }

  // Given by server::insert; names the function in the log.
  void set_name(std::string const& name) { name_ = name; }
  std::string const& name() const { return name_; }

  // The server it is registered with.
  server& owner() const { return server_; }

 protected:
  server& server_;

 private:
  std::string name_;
};

class cgi_base {
 public:
  explicit cgi_base(server& s) : server_(s) {}
  // Takes this program out of the server's set.
  virtual ~cgi_base();
  cgi_base(cgi_base const&) = delete;
  cgi_base& operator=(cgi_base const&) = delete;

  // path is the file holding the request body; argv and envp end with a
  // null entry. The program completes the request itself.
  virtual bool dispatch(request& req, char const* path, int argc, char const** argv, int envc,
                        char const** envp) = 0;
  // The program changes the unit: a GET is answered 405.
  virtual bool changes() const { return false; }

  // Given by server::insert.
  void set_name(std::string const& name) { name_ = name; }
  std::string const& name() const { return name_; }


  // The server it is registered with.
  server& owner() const { return server_; }

 protected:
  server& server_;

 private:
  std::string name_;
};

// The order of the server's set of CGI programs: by name, byte-wise.
struct cgi_lt_name {
  bool operator()(cgi_base const* a, cgi_base const* b) const { return a->name() < b->name(); }
};

// A program of one name.
struct cgi_eq_name {
  explicit cgi_eq_name(std::string const& n) : name(n) {}
  bool operator()(cgi_base const* c) const { return c->name() == name; }
  std::string name;
};

template <class T>
class url : public url_base {
 public:
  using handler = bool (T::*)(request&, char const* prefix, char const* web_dir, char const* url, char const* path,
                              char const* query);
  url(server& s, T& object, handler h, effect e = effect::reads)
      : url_base(s), object_(object), handler_(h), effect_(e) {}
  bool dispatch(request& req, char const* prefix, char const* web_dir, char const* u, char const* path,
                char const* query) override {
    return (object_.*handler_)(req, prefix, web_dir, u, path, query);
  }
  bool changes() const override { return effect_ == effect::changes; }

 private:
  T& object_;
  handler handler_;
  effect effect_;
};

template <class T>
class asp : public asp_base {
 public:
  using handler = bool (T::*)(request&, int argc, char const** argv);
  // Which calls change the unit (by their words); null: none does.
  using change_test = bool (*)(int argc, char const** argv);
  asp(server& s, T& object, handler h, change_test changes = nullptr)
      : asp_base(s), object_(object), handler_(h), changes_(changes) {}
  bool dispatch(request& req, int argc, char const** argv) override { return (object_.*handler_)(req, argc, argv); }
  bool changes(int argc, char const** argv) const override { return changes_ != nullptr && changes_(argc, argv); }

 private:
  T& object_;
  handler handler_;
  change_test changes_;
};

// The change test of a function every call of which changes the unit.
inline bool every_call(int, char const**) { return true; }

template <class T>
class cgi : public cgi_base {
 public:
  using handler = bool (T::*)(request&, char const* path, int argc, char const** argv, int envc, char const** envp);
  cgi(server& s, T& object, handler h, effect e = effect::reads)
      : cgi_base(s), object_(object), handler_(h), effect_(e) {}
  bool dispatch(request& req, char const* path, int argc, char const** argv, int envc, char const** envp) override {
    return (object_.*handler_)(req, path, argc, argv, envc, envp);
  }
  bool changes() const override { return effect_ == effect::changes; }

 private:
  T& object_;
  handler handler_;
  effect effect_;
};

}  // namespace zlb::web
