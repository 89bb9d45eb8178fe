// A program that loses one allocation on purpose: the AddressSanitizer
// tree's check that its leak detection works on this machine.
#include <cstdio>
#include <cstdlib>

int main() {
  // volatile: the compiler must not drop the allocation.
  void* volatile lost = std::malloc(77);
  std::printf("allocated %p\n", lost);
  lost = nullptr;
  return 0;
}
