// Exception frames: per-thread frame list; a raise is a C++ exception.
#include "platform/xsv/xsv.h"

namespace {
thread_local FRM1_ThreadFrames t_frames;

FRM1_ThreadFrames* orSelf(FRM1_ThreadFrames* thread) {
  return thread ? thread : &t_frames;
}
}  // namespace

FRM1_ThreadFrames* FRM1_Thread() {
  return &t_frames;
}

void FRM1__Raise(FRM1_ThreadFrames* thread, uint32_t status) {
  orSelf(thread)->lastStatus = status;
  throw FRM1_Raised{status};
}

void FRM1__PushFrame(FRM1_ThreadFrames* thread, const char* /*file*/, int /*line*/) {
  ++orSelf(thread)->depth;
}

void FRM1__DropFrame(FRM1_ThreadFrames* thread, const char* /*file*/, int /*line*/) {
  FRM1_ThreadFrames* frames = orSelf(thread);
  if (frames->depth > 0) --frames->depth;
}
