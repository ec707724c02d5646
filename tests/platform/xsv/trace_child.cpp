// Helper for the trace tests: a fresh process whose trace settings come from ZPA_TRACE
// and ZPA_TRACE_FILE. Prints "<unit>=<flags>" for each unit named on the command line
// and writes one error line ("child line") to the trace.
#include <cstdio>

#include "platform/xsv/xsv.h"

TRC_UNIT("trace_child", "1.1");

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    TRC1_Unit unit{argv[i], __DATE__, "1.1"};
    TRC1_EntryBlock block{&unit, "main", __LINE__};
    std::printf("%s=0x%02X\n", argv[i], TRC1_Sync(&block));
  }
  TRC_ENTRY("main");
  TRC_ERR("child line");
  return 0;
}
