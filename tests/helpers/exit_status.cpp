// A service that exits with the number its name ends in ("exit7" exits 7),
// small enough to load where the multi-call test service cannot.
#include <stdlib.h>
#include <string.h>

int main(int /*argc*/, char** argv) {
  const char* name = argv[0];
  const char* end = name + strlen(name);
  const char* digits = end;
  while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  return atoi(digits);
}
