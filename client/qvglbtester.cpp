// The location-broker probe.
#include "client/qvglbtester.h"

#include <cstdio>

#include "client/qvdataexporterclient.h"
#include "core/qvglobalparms.h"
#include "core/qvstatus.h"
#include "platform/xqr/xqr.h"
#include "platform/xsv/xsv.h"

// Asks the location broker for the export server's registered addresses and formats the first
// usable one; the timer task repeats this until the broker answers, then deletes its own timer.
TRC_UNIT("zpaxglbt", "1.1");

int lookupVantrel(char* buffer, size_t size) {
  TRC_ENTRY("lookupVantrel");
  TRC_IN();
  xqr_uuid_t object{};
  uint32_t st = 0;
  uuid__decode(QVDataExporterClient::kExporterObjectUuid, &object, &st);
  if (st != 0) return QVX_RPCError;
  lb__entry_t entries[5];
  uint32_t cursor = 0, count = 0;
  lb__lookup_object(&object, &cursor, 5, &count, entries, &st);
  if (st != 0) return QVX_LocationLookupFailed;
  if (count == 0) return QVX_VantrelNotRegistered;
  for (uint32_t i = 0; i < count && i < 5; ++i) {
    char host[SOCKET__NAME_MAX] = {};
    uint32_t hostLength = sizeof host;  // in: the capacity, for every entry
    uint32_t port = 0;
    socket__to_numeric_name(&entries[i].saddr, entries[i].saddr_len, host, &hostLength, &port, &st);
    if (st != 0) continue;
    char text[128];
    int n = std::snprintf(text, sizeof text, "%s[%u]", host, port);
    // snprintf's count leaves out the terminator, so a 20-character text needs size 21. An address
    // that does not fit is skipped like one that does not convert, and so is every address when
    // the buffer is null.
    if (n < 0 || static_cast<size_t>(n) >= size || !buffer) continue;
    std::snprintf(buffer, size, "%s", text);
    TRC_OUT(QVX_Success);
    return QVX_Success;
  }
  return QVX_RPCError;
}

QVGLBTester::QVGLBTester(int interval, const char* userData, uint32_t options, const char* name)
    : QVTimerThread(interval, -1, userData, options, name) {}

int QVGLBTester::run() {
  TRC_ENTRY("QVGLBTester::run");
  QVGlobalParmsRef settings = holdGlobalParms();
  initTimerMgr();
  char text[128] = {};
  const int status = lookupVantrel(text, sizeof text);
  // An answer without an entry counts too, since the probe is about the broker and not the server.
  // Other results leave the timer running.
  if (status == QVX_Success || status == QVX_VantrelNotRegistered) {
    if (settings) settings->setGLBDetected();
    deleteTimer(timerHandle);
    TRC(TRC_STATE, "GLB Detected");
  }
  return status;
}
