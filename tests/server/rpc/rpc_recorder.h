// Test managers of both interfaces that record what they receive and answer fixed values.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "server/rpc/zpaxnc1.h"
#include "server/rpc/zpaxns1.h"

struct RecordedSendData {
  ZPA_SendBuff header;  // data pointer cleared
  std::vector<unsigned char> data;
};

struct RecordedPost {
  uint32_t clientRequestHandle, kind, value1;
  uint16_t value2, value3;
  uint32_t exportStatus, value4, value5;
  ZPA_VarChar text;
  std::string caller;  // "ip:a.b.c.d" of the call
};

struct Recorder {
  std::mutex mutex;
  int calls = 0;
  std::vector<ZPA_CreateParams> creates;  // in arrival order, any version
  std::vector<ZPA_PropertyList_V100> v100;
  std::vector<ZPA_PropertyList_V101> v101;
  std::vector<ZPA_PropertyList_V610> v610;
  std::vector<RecordedSendData> sends;
  std::vector<uint32_t> destroys;
  std::vector<ZPA_VarChar> queries;
  std::vector<RecordedPost> posts;

  static Recorder& get() {
    static Recorder r;
    return r;
  }
  int callCount() {
    std::lock_guard<std::mutex> g(mutex);
    return calls;
  }
  // Forgets everything recorded (each test starts from an empty record).
  void reset() {
    std::lock_guard<std::mutex> g(mutex);
    calls = 0;
    creates.clear();
    v100.clear();
    v101.clear();
    v610.clear();
    sends.clear();
    destroys.clear();
    queries.clear();
    posts.clear();
  }
};

// Manager entry vectors answering: create -> handle kHandleBase + op, status 0 (24 when
// the type is not 1, 2 or 6), result = status; SendData -> status 0; destroy -> 0;
// query -> 610, 0, 0, 0, the name echoed; post -> status 0, result 0.
const zpaxns1_v100_mgr_epv_t& recordingManagers();
const ZPA_EXPORT_CALLBACK_v100_mgr_epv_t& recordingCallbackManager();
// Registers both interfaces with the recording managers and empties the record.
void registerRecordingInterfaces();
