// Every fuzz target is linked with this getaddrinfo: a host name is never
// looked up, so that no input makes a run wait on the machine's name
// service or depend on what it answers. Numeric addresses and ports are
// answered as before, by the C library.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  using library_call = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto library = reinterpret_cast<library_call>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (library == nullptr) return EAI_SYSTEM;
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  return library(node, service, &numeric, result);
}
