// Thread base.
#include "core/qvthread.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/xsv/xsv.h"

TRC_UNIT("qvthread", "1.1");

namespace {
void threadEntry(QVThread* self) {
  TRC_ENTRY("threadEntry");
  // The object may be deleted by its owner as soon as run() returns: touch nothing after.
  try {
    self->run();
  } catch (const FRM1_Raised& raised) {
    TRC_ERR("Thread ended by raised status %u", raised.status);
  } catch (const std::exception& e) {
    TRC_ERR("Thread ended by exception: %s", e.what());
  } catch (...) {
    TRC_ERR("Thread ended by unknown exception");
  }
}
}  // namespace

int QVThread::initInstance() {
  TRC_ENTRY("initInstance");
  try {
    std::thread(threadEntry, this).detach();
  } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc for its state
    TRC_ERR("Thread creation failed: %s", e.what());
    return QVX_InternalError;
  }
  return QVX_Success;
}
