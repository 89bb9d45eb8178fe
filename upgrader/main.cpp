// The upgrade program's entry.
#include "upgrader/upgrader.h"

int main(int argc, char** argv) { return upgrader::run(argc, argv); }
