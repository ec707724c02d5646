// The entry points that libzpaxsro1.so exports. Each catches every exception: none may
// cross the C boundary.
#include <cstdio>
#include <exception>

#include "platform/xsv/xsv.h"
#include "server/zpaxcmd.h"

#define ZPA_EXPORT extern "C" __attribute__((visibility("default")))

ZPA_EXPORT int ZPA_ExportCommand(int argc, char** argv) {
  try {
    return exportCommand(argc, argv);
  } catch (const FRM1_Raised& raised) {
    std::fprintf(stderr, "Abend detected: status %u\n", raised.status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Abend detected: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Abend detected\n");
  }
  return 4;
}
