// Joinable task threads.
#include "server/taskthread.h"

#include <exception>

#include "platform/xsv/xsv.h"

// Starts a thread whose escaping exceptions are caught, since otherwise they would terminate the
// process. The event is posted only in that case; a normal return posts nothing here.
TRC_UNIT("taskthread", "1.1");

int startTaskThread(std::thread& thread, VEM_Event* terminated, const char* what, std::function<void()> run) {
  TRC_ENTRY("startTaskThread");
  try {
    // The pointers are captured as they are, so the event and the text must outlive the thread.
    // The target must not be joinable, or the assignment terminates the process.
    thread = std::thread([terminated, what, run = std::move(run)] {
      TRC_ENTRY("taskThread");
      try {
        run();
      } catch (...) {
        TRC_ERR("%s ended by an exception", what);
        VEM_PostEvent(terminated, 1);
      }
    });
  } catch (const std::exception& e) {
    TRC_ERR("%s thread not started: %s", what, e.what());
    return 4;
  }
  return 0;
}
