// zpaxprto: the console program of the server. Everything its command line means is
// decided by the server library; its exit code is the status ZPA_ExportCommand returned.
#include "platform/xsv/xsv.h"

extern "C" int ZPA_ExportCommand(int argc, char** argv);

TRC_UNIT("zpaxport", "1.1");

int main(int argc, char** argv) {
  TRC_ENTRY("main");
  TRC_IN();
  int status = ZPA_ExportCommand(argc, argv);
  TRC_OUT(status);
  return status;
}
