// The queued export's arguments.
#include "client/exportparms.h"

namespace {
std::optional<std::string> optionalText(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}
}  // namespace

ZPA_ExportParms ZPA_ExportParms::fromCall(uint32_t options, const char* histfile, const char* metafile,
                                          const char* renamefile, const char* applname, const char* tablename,
                                          const char* odbcDatasource, const char* odbcTablename,
                                          const char* originnode, const char* parms, const char* targetUserid,
                                          const char* vantrelAddr, const char* ipNotifySocket) {
  ZPA_ExportParms p;
  p.options = options;
  p.histfile = optionalText(histfile);
  p.metafile = optionalText(metafile);
  p.renamefile = optionalText(renamefile);
  p.applname = applname ? applname : "";
  p.tablename = tablename ? tablename : "";
  p.odbcDatasource = optionalText(odbcDatasource);
  p.odbcTablename = optionalText(odbcTablename);
  p.originnode = originnode ? originnode : "";
  p.parms = optionalText(parms);
  p.targetUserid = optionalText(targetUserid);
  p.vantrelAddr = optionalText(vantrelAddr);
  p.ipNotifySocket = optionalText(ipNotifySocket);
  return p;
}

int16_t compareExportParms(const ZPA_ExportParms& a, const ZPA_ExportParms& b) {
  // Every field counts: a report that changes the target, the user, the notify socket or
  // the parameter text (RETAIN, P options) must reach the next export.
  return a == b ? 1 : 0;
}
